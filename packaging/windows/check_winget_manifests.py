"""Checks the winget manifests that scripts/winget-manifests wrote against the MSI they describe.

    check_winget_manifests.py <manifest folder> <msi> <version>

<version> is the program's own version (what the build says), which the manifests, the MSI's
ProductVersion and the folder name must all carry. The MSI's ProductCode and UpgradeCode are
read with msiinfo and its SHA-256 is taken from its bytes. Every mismatch is printed; the exit
status is 1 when there was any.
"""

import hashlib
import pathlib
import subprocess
import sys

import yaml

IDENTIFIER = "Quelmaris.QuelmarisVPN"
MANIFEST_VERSION = "1.12.0"


def msi_properties(msi: pathlib.Path) -> dict[str, str]:
    exported = subprocess.run(["msiinfo", "export", str(msi), "Property"], check=True,
                              capture_output=True, text=True).stdout
    rows = [line.rstrip("\r").split("\t", 1) for line in exported.splitlines()[3:]]
    return {row[0]: row[1] for row in rows if len(row) == 2}


def main(argv: list[str]) -> int:
    if len(argv) != 4:
        print("usage: check_winget_manifests.py <manifest folder> <msi> <version>", file=sys.stderr)
        return 2
    folder, msi, version = pathlib.Path(argv[1]), pathlib.Path(argv[2]), argv[3]
    problems: list[str] = []

    def expect(what: str, actual: object, wanted: object) -> None:
        if actual != wanted:
            problems.append(f"{what} is {actual!r}, expected {wanted!r}")

    properties = msi_properties(msi)
    expect("the MSI's ProductVersion", properties.get("ProductVersion"), version)
    product_code = properties.get("ProductCode")
    upgrade_code = properties.get("UpgradeCode")
    sha256 = hashlib.sha256(msi.read_bytes()).hexdigest().upper()

    expect("the manifest folder", folder.name, version)
    names = {
        "version": f"{IDENTIFIER}.yaml",
        "installer": f"{IDENTIFIER}.installer.yaml",
        "defaultLocale": f"{IDENTIFIER}.locale.zh-CN.yaml",
    }
    expect("the manifest files", sorted(p.name for p in folder.iterdir()), sorted(names.values()))
    manifests = {}
    for kind, name in names.items():
        path = folder / name
        if not path.is_file():
            continue
        manifest = yaml.safe_load(path.read_text(encoding="utf-8"))
        manifests[kind] = manifest
        expect(f"{name}: ManifestType", manifest.get("ManifestType"), kind)
        expect(f"{name}: ManifestVersion", manifest.get("ManifestVersion"), MANIFEST_VERSION)
        expect(f"{name}: PackageIdentifier", manifest.get("PackageIdentifier"), IDENTIFIER)
        expect(f"{name}: PackageVersion", manifest.get("PackageVersion"), version)
        schema = f"$schema=https://aka.ms/winget-manifest.{kind}.{MANIFEST_VERSION}.schema.json"
        if schema not in path.read_text(encoding="utf-8").splitlines()[0]:
            problems.append(f"{name}: the first line does not name the schema {schema}")

    if "version" in manifests:
        expect("DefaultLocale", manifests["version"].get("DefaultLocale"), "zh-CN")
    if "defaultLocale" in manifests:
        locale = manifests["defaultLocale"]
        expect("PackageLocale", locale.get("PackageLocale"), "zh-CN")
        for field in ("Publisher", "PackageName", "License", "ShortDescription"):
            if not locale.get(field):
                problems.append(f"the default-locale manifest has no {field}")
    if "installer" in manifests:
        installer = manifests["installer"]
        expect("InstallerType", installer.get("InstallerType"), "msi")
        expect("Scope", installer.get("Scope"), "machine")
        expect("ProductCode", installer.get("ProductCode"), product_code)
        entries = installer.get("AppsAndFeaturesEntries") or [{}]
        expect("the Apps and Features entries", len(entries), 1)
        expect("the Apps and Features ProductCode", entries[0].get("ProductCode"), product_code)
        expect("the Apps and Features UpgradeCode", entries[0].get("UpgradeCode"), upgrade_code)
        expect("the Apps and Features DisplayVersion", entries[0].get("DisplayVersion"), version)
        installers = installer.get("Installers") or [{}]
        expect("the installers", len(installers), 1)
        expect("Architecture", installers[0].get("Architecture"), "x64")
        expect("InstallerSha256", installers[0].get("InstallerSha256"), sha256)
        if not str(installers[0].get("InstallerUrl", "")).startswith("https://"):
            problems.append("InstallerUrl is not an https URL")

    for problem in problems:
        print(f"check_winget_manifests: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
