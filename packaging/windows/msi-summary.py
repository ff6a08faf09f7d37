"""Sets the summary information of an MSI that wixl wrote, through msitools' own library.

    msi-summary.py <msi> <package code> <seconds since 1970> <template>

wixl stamps every package with a new random package code and the time of the build; both are
replaced here by values the build derives from its inputs, so the same commit gives the same
bytes. The template ("x64;2052") names the platform and the language of the package's texts.
"""

import sys

import gi

gi.require_version("Libmsi", "1.0")
from gi.repository import Libmsi  # noqa: E402

# FILETIME counts 100-nanosecond steps from 1601-01-01; Unix time counts seconds from 1970.
FILETIME_EPOCH_OFFSET = 11644473600


def main(argv: list[str]) -> int:
    if len(argv) != 5:
        print("usage: msi-summary.py <msi> <package code> <seconds since 1970> <template>",
              file=sys.stderr)
        return 2
    path, package_code, seconds, template = argv[1], argv[2], int(argv[3]), argv[4]
    database = Libmsi.Database.new(path, Libmsi.DbFlags.TRANSACT, None)
    info = Libmsi.SummaryInfo.new(database, 4)
    filetime = (seconds + FILETIME_EPOCH_OFFSET) * 10_000_000
    info.set_filetime(Libmsi.Property.CREATED_TM, filetime)
    info.set_filetime(Libmsi.Property.LASTSAVED_TM, filetime)
    info.set_string(Libmsi.Property.UUID, package_code)
    info.set_string(Libmsi.Property.TEMPLATE, template)
    info.persist()
    database.commit()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
