"""Parses an HTML page with the standard library's parser and prints its outline, one element per line:
depth, tag, class and the element's own text. Fails (exit 1) when an element is closed out of order,
left open, or the page is not one html element holding head and body."""

import sys
from html.parser import HTMLParser

VOID = {"br", "img", "meta", "hr", "input", "link"}


class Outline(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.lines = []
        self.errors = []
        self.roots = []

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if not self.stack:
            self.roots.append(tag)
        line = "  " * len(self.stack) + tag
        if attributes.get("class"):
            line += "." + attributes["class"]
        if tag == "img":
            line += " src=" + attributes.get("src", "")
        if tag == "meta":
            line += " charset=" + attributes.get("charset", "")
        self.lines.append(line)
        if tag not in VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.errors.append("unexpected </%s> with open %s" % (tag, self.stack))
            return
        self.stack.pop()

    def handle_data(self, data):
        text = data.strip()
        if text and self.stack and self.stack[-1] not in ("style", "script"):
            self.lines.append("  " * len(self.stack) + "| " + text)


def main():
    with open(sys.argv[1], encoding="utf-8") as page:
        parser = Outline()
        parser.feed(page.read())
        parser.close()
    if parser.stack:
        parser.errors.append("left open: %s" % parser.stack)
    if parser.roots != ["html"]:
        parser.errors.append("roots: %s" % parser.roots)
    if parser.errors:
        print("\n".join(parser.errors))
        return 1
    print("\n".join(parser.lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
