"""Packs the Python 2.7 flavour into a wheel: python3 scripts/wheel27.py FBEXT_SO OUT_DIR

pip on 2.7 cannot build from pyproject.toml, so the wheel is written here, from the same name,
version and licence. The module uses no unicode interface, so it serves both 2.7 builds (narrow
and wide unicode) and is tagged for both. The platform tag is the build machine's; auditwheel
gives it its manylinux tag.
"""

import base64
import hashlib
import pathlib
import sys
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
TAGS = ("cp27-cp27m-linux_x86_64", "cp27-cp27mu-linux_x86_64")
CLASSIFIERS = (
    "License :: OSI Approved :: MIT License",
    "Operating System :: POSIX :: Linux",
    "Programming Language :: C++",
    "Programming Language :: Python :: 2",
    "Programming Language :: Python :: 2.7",
    "Programming Language :: Python :: Implementation :: CPython",
)


def metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"License: {project['license']['text']}",
        "Requires-Python: >=2.7, <2.8",
        *(f"Classifier: {c}" for c in CLASSIFIERS),
        "Description-Content-Type: text/markdown",
    ]
    return "\n".join(lines) + "\n\n" + (ROOT / project["readme"]).read_text()


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main():
    module, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    name, version = project["name"], project["version"]
    info = f"{name}-{version}.dist-info"
    files = {
        "fbext.so": module.read_bytes(),
        # The recording library runs on 2.7 too; its commands (fbrec/cli) need Python 3.
        **{f"fbrec/{p.name}": p.read_bytes() for p in sorted((ROOT / "python" / "fbrec").glob("*.py"))},
        f"{info}/LICENSE": (ROOT / "LICENSE").read_bytes(),
        f"{info}/METADATA": metadata(project).encode(),
        f"{info}/WHEEL": "".join(["Wheel-Version: 1.0\nGenerator: fbext scripts/wheel27.py\n",
                                  "Root-Is-Purelib: false\n", *(f"Tag: {t}\n" for t in TAGS)]).encode(),
    }
    record = [record_line(n, d) for n, d in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    out.mkdir(parents=True, exist_ok=True)
    wheel = out / f"{name}-{version}-cp27-cp27m.cp27mu-linux_x86_64.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for n, d in files.items():
            info_entry = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
            info_entry.external_attr = (0o755 if n.endswith(".so") else 0o644) << 16
            archive.writestr(info_entry, d, zipfile.ZIP_DEFLATED)
    print(wheel)


if __name__ == "__main__":
    main()
