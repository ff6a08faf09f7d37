#pragma once

// Windows only: what a security descriptor (a PSECURITY_DESCRIPTOR, here as a plain pointer)
// lets others do, where "others" are all but SYSTEM, Administrators and TrustedInstaller.

namespace quelmaris::sys {

// Whether others can neither rename nor remove what the folder holds, nor the folder itself, nor
// change its owner or access list. They may still add names, as every user may in the root of a
// drive; what an administrator put there stays.
bool OthersCannotTakeEntries(const void* securityDescriptor);

// Whether others can neither rename, remove or rewrite the entry itself (a link or a junction,
// whose target is its content), nor change its owner or access list.
bool OthersCannotChangeEntry(const void* securityDescriptor);

// Whether the descriptor is the private one of this program's runtime folder or of a file in it:
// protected from inheritance, owned by Administrators, SYSTEM or `maker` (the owner this process
// gives what it creates; null for none), and exactly one full-access entry each for SYSTEM and
// Administrators, with the inheritance flags `aceFlags`.
bool IsPrivateAccess(const void* securityDescriptor, const void* maker, unsigned aceFlags);

}  // namespace quelmaris::sys
