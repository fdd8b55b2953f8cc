#!/usr/bin/env python3
# Builds a page with its web fonts inside it: every url("fonts/NAME.woff2") of the page, which
# names a file beside it, becomes a data URL, so the page carries its fonts and its policy can
# keep allowing fonts from data URLs alone. A named file that is missing or not woff2 stops the
# build rather than leaving the page to fall back without a word.
# usage: inline_fonts.py PAGE.html OUT.html
import base64, os, re, sys

REF = re.compile(r'url\("fonts/([a-z0-9-]+\.woff2)"\)')


def main():
    page, dest = sys.argv[1:3]
    text = open(page, encoding="utf-8").read()
    here = os.path.dirname(os.path.abspath(page))

    def data_url(m):
        path = os.path.join(here, "fonts", m.group(1))
        try:
            body = open(path, "rb").read()
        except OSError as e:
            sys.exit("inline_fonts: %s: %s" % (m.group(1), e.strerror))
        if body[:4] != b"wOF2":
            sys.exit("inline_fonts: %s is not a woff2 font" % m.group(1))
        return 'url("data:font/woff2;base64,%s")' % base64.b64encode(body).decode()

    out, n = REF.subn(data_url, text)
    if n == 0:
        sys.exit("inline_fonts: the page names no font")
    if "url(\"fonts/" in out or "url(fonts/" in out or "url('fonts/" in out:
        sys.exit("inline_fonts: a font reference the build does not understand")
    open(dest, "w", encoding="utf-8").write(out)


main()
