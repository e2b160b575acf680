"""Test-time fixtures: real .deb packages built with dpkg-deb, manifests with their
digests, the program's bundle folder, a temporary home and the stand-ins the install
script finds first on its PATH."""
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import zlib

GATEWAY_FILE = "valtorine-gateway_9.8.7_amd64.deb"
CLIENT_FILE = "valtorine-next_9.8.7_amd64.deb"

CONFIG_TEMPLATE = """{
  "gateway": {
    "port": 18789,
    "auth": {
      "token": ""
    }
  },
  "canvasHost": {
    "enabled": true,
    "port": 18789
  },
  "skills": {
    "enabled": true
  }
}
"""
AGENTS_MD = "# Agents\n\nWorkspace template for the e2e suite.\n"
SOUL_MD = "# Soul\n\nBe helpful.\n"
CANVAS_HTML = "<!DOCTYPE html><title>canvas</title><p>e2e canvas</p>\n"

# Records how it was started, then ends: the installer must neither wait for it nor
# pass it arguments.
LAUNCHER = """#!/bin/sh
{{ echo "argc=$#"; env; }} > '{record}.tmp' && mv '{record}.tmp' '{record}'
"""
CLIENT = "#!/bin/sh\nexit 0\n"


def png(width, height, rgb):
    """A small valid PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


GATEWAY_ICONS = {
    "48x48/apps/valtorine-gateway.png": png(48, 48, (37, 99, 235)),
    "128x128/apps/valtorine-gateway.png": png(128, 128, (30, 64, 175)),
}
CLIENT_ICONS = {
    "128x128/apps/valtorine-next.png": png(128, 128, (16, 185, 129)),
}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def noise(size, seed):
    """Bytes that do not compress, the same for the same seed."""
    return random.Random(seed).randbytes(size)


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)


def build_deb(workdir, package, files):
    """A real package, made with dpkg-deb --build from {relative path: (content, mode)};
    returns its bytes."""
    tree = os.path.join(workdir, "deb-trees", package)
    shutil.rmtree(tree, ignore_errors=True)
    write(os.path.join(tree, "DEBIAN", "control"),
          "Package: %s\nVersion: 9.8.7\nArchitecture: amd64\nMaintainer: e2e <e2e@example.invalid>\n"
          "Description: end-to-end fixture\n" % package)
    for rel, (content, mode) in files.items():
        write(os.path.join(tree, rel), content, mode)
    for root, dirs, _ in os.walk(tree):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    out = os.path.join(workdir, "debs", package + ".deb")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree, out],
                   check=True, capture_output=True, timeout=120)
    with open(out, "rb") as f:
        return f.read()


def gateway_deb(workdir, launch_record, padding=0):
    """The gateway package: launcher, configuration template, workspace templates,
    canvas page and hicolor icons; padding adds that many incompressible bytes, for a
    download that takes a while."""
    root = "opt/valtorine-gateway/"
    files = {
        root + "launcher": (LAUNCHER.format(record=launch_record), 0o755),
        root + "config-files/larkspin.json": (CONFIG_TEMPLATE, 0o644),
        root + "docs/reference/templates/AGENTS.md": (AGENTS_MD, 0o644),
        root + "docs/reference/templates/SOUL.md": (SOUL_MD, 0o644),
        root + "dist/canvas-host/a2ui/valtorine.html": (CANVAS_HTML, 0o644),
    }
    for rel, data in GATEWAY_ICONS.items():
        files["usr/share/icons/hicolor/" + rel] = (data, 0o644)
    if padding:
        files[root + "node/padding.bin"] = (noise(padding, 7), 0o644)
    return build_deb(workdir, "valtorine-gateway", files)


def client_deb(workdir):
    files = {"opt/valtorine-next/valtorine-next": (CLIENT, 0o755)}
    for rel, data in CLIENT_ICONS.items():
        files["usr/share/icons/hicolor/" + rel] = (data, 0o644)
    return build_deb(workdir, "valtorine-next", files)


def package_entry(pkg_id, file, data, desc, modes=("deb",), size=None, digest=None):
    return {"id": pkg_id, "file": file, "desc": desc, "size": len(data) if size is None else size,
            "sha256": digest or sha256(data), "extract": False, "modes": list(modes), "required": True}


def manifest(version, base_url, packages):
    return {"schema": "valtorine-manifest/1", "version": version, "buildTime": "2025-01-01T00:00:00Z",
            "baseUrl": base_url,
            "installModes": [{"id": "deb", "label": "deb 包", "desc": "dpkg / apt"}],
            "packages": packages}


def bundle(workdir, program, name, packages=None, manifest_doc=None):
    """The program copied into a folder of its own, with packages/ ({file: bytes}) and
    manifest.json beside it when given; returns the copied program's path."""
    folder = os.path.join(workdir, name)
    os.makedirs(folder)
    target = os.path.join(folder, os.path.basename(program))
    shutil.copy2(program, target)
    if packages is not None:
        for file, data in packages.items():
            write(os.path.join(folder, "packages", file), data)
    if manifest_doc is not None:
        write(os.path.join(folder, "manifest.json"), json.dumps(manifest_doc, ensure_ascii=False, indent=2))
    return target


# The package tools as the install script finds them first on its PATH. apt-get
# "installs" what a package holds under /opt, which is all the installer relies on; it
# may be held at a gate (the password dialog a user takes a while over), so that the
# progress page can be read while the privileged step runs.
APT_GET = """#!/bin/sh
printf 'apt-get %s\\n' "$*" >> '{calls}'
if [ -n '{gate}' ]; then
  : > '{gate}.waiting'
  i=0
  while [ ! -e '{gate}' ]; do
    i=$((i + 1))
    [ "$i" -le 3000 ] || {{ echo "apt-get stand-in: gate never opened" >&2; exit 100; }}
    sleep 0.1
  done
fi
[ "$1" = install ] || exit 0
status=0
for arg in "$@"; do
  case "$arg" in
    *.deb)
      stage=$(mktemp -d)
      if dpkg-deb -x "$arg" "$stage" && [ -d "$stage/opt" ]; then cp -a "$stage/opt/." /opt/; else status=100; fi
      rm -rf "$stage"
      echo "Setting up $(basename "$arg") ..."
      ;;
  esac
done
exit $status
"""
DPKG = """#!/bin/sh
printf 'dpkg %s\\n' "$*" >> '{calls}'
exit 0
"""
FUSER = "#!/bin/sh\nexit 1\n"


def stubs(folder, calls, gate=None):
    write(os.path.join(folder, "apt-get"), APT_GET.format(calls=calls, gate=gate or ""), 0o755)
    write(os.path.join(folder, "dpkg"), DPKG.format(calls=calls), 0o755)
    write(os.path.join(folder, "fuser"), FUSER, 0o755)


def tree(root):
    """{relative path: bytes} of every regular file under root."""
    out = {}
    for base, _, files in os.walk(root):
        for f in files:
            p = os.path.join(base, f)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as fh:
                    out[os.path.relpath(p, root)] = fh.read()
    return out
