#!/usr/bin/python3
"""Assembles server/web/pages/display.html from the parts in this folder.

The page must be one self-contained document (it is also opened from a file),
so the stylesheet and scripts are inlined and the assets become data: URIs.
  /*@include NAME*/   is replaced by the text of NAME
  @asset:NAME         is replaced by NAME as a base64 data: URI
Run with --check to fail when the committed page is not what the parts make.
"""
import base64
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
TARGET = ROOT / "server" / "web" / "pages" / "display.html"
TYPES = {".jpg": "image/jpeg", ".mp4": "video/mp4", ".png": "image/png", ".woff2": "font/woff2"}
LIMIT = 1024 * 1024


def build() -> bytes:
    text = (HERE / "index.html").read_text(encoding="utf-8")
    text = re.sub(r"/\*@include ([\w.-]+)\*/",
                  lambda m: (HERE / m.group(1)).read_text(encoding="utf-8").rstrip("\n"), text)

    def asset(m):
        path = HERE / "assets" / m.group(1)
        data = base64.b64encode(path.read_bytes()).decode("ascii")
        return f"data:{TYPES[path.suffix]};base64,{data}"

    text = re.sub(r"@asset:([\w.-]+)", asset, text)
    return text.encode("utf-8")


def main() -> int:
    page = build()
    if len(page) > LIMIT:
        print(f"display.html would be {len(page)} bytes, over {LIMIT}", file=sys.stderr)
        return 1
    if "--check" in sys.argv[1:]:
        if not TARGET.exists() or TARGET.read_bytes() != page:
            print("server/web/pages/display.html is out of date: run pages-src/display/build.py",
                  file=sys.stderr)
            return 1
        return 0
    TARGET.write_bytes(page)
    print(f"wrote {TARGET.relative_to(ROOT)} ({len(page)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
