# Parses an Xcode project file as an old-style property list (dictionaries, arrays,
# quoted and bare strings, comments) and checks that every object id it names in a
# group, variant group, build phase, target or configuration list is an object.
# Prints "objects=N", then facts the tests compare, one "name=json" line each; fails
# with a message on a parse error or a dangling id.
import json
import re
import sys

BARE = re.compile(r"[A-Za-z0-9_$/:.\-+]+")
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\"}


class Parser:
    def __init__(self, text):
        self.s, self.i = text, 0

    def fail(self, what):
        line = self.s.count("\n", 0, self.i) + 1
        sys.exit("line %d: %s" % (line, what))

    def skip(self):
        while self.i < len(self.s):
            if self.s[self.i].isspace():
                self.i += 1
            elif self.s.startswith("//", self.i):
                end = self.s.find("\n", self.i)
                self.i = len(self.s) if end < 0 else end
            elif self.s.startswith("/*", self.i):
                end = self.s.find("*/", self.i + 2)
                if end < 0:
                    self.fail("unterminated comment")
                self.i = end + 2
            else:
                break

    def expect(self, c):
        self.skip()
        if not self.s.startswith(c, self.i):
            self.fail("expected %r" % c)
        self.i += 1

    def peek(self):
        self.skip()
        return self.s[self.i] if self.i < len(self.s) else ""

    def value(self):
        c = self.peek()
        if c == "{":
            self.i += 1
            d = {}
            while self.peek() != "}":
                k = self.string()
                self.expect("=")
                if k in d:
                    self.fail("duplicate key " + k)
                d[k] = self.value()
                self.expect(";")
            self.i += 1
            return d
        if c == "(":
            self.i += 1
            a = []
            while self.peek() != ")":
                a.append(self.value())
                if self.peek() != ")":
                    self.expect(",")
            self.i += 1
            return a
        return self.string()

    def string(self):
        c = self.peek()
        if c == '"':
            self.i += 1
            out = []
            while True:
                if self.i >= len(self.s):
                    self.fail("unterminated string")
                ch = self.s[self.i]
                if ch == '"':
                    self.i += 1
                    return "".join(out)
                if ch == "\n":
                    self.fail("line end inside a string")
                if ch == "\\":
                    nxt = self.s[self.i + 1 : self.i + 2]
                    if nxt not in ESCAPES:
                        self.fail("bad escape \\" + nxt)
                    out.append(ESCAPES[nxt])
                    self.i += 2
                else:
                    out.append(ch)
                    self.i += 1
        m = BARE.match(self.s, self.i)
        if not m:
            self.fail("unexpected %r" % c)
        self.i = m.end()
        return m.group(0)


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    p = Parser(text)
    root = p.value()
    p.skip()
    if p.i != len(text):
        p.fail("text after the root dictionary")
    objects = root["objects"]

    def need(ref, where):
        if ref not in objects:
            sys.exit("%s names %s, which is no object" % (where, ref))
        return objects[ref]

    need(root["rootObject"], "rootObject")
    for oid, obj in objects.items():
        isa = obj.get("isa", "")
        for key in ("children", "files", "buildPhases", "targets", "buildConfigurations", "dependencies"):
            for ref in obj.get(key, []):
                need(ref, "%s %s.%s" % (isa, oid, key))
        for key in ("fileRef", "buildConfigurationList", "mainGroup", "productRefGroup", "productReference"):
            if key in obj:
                need(obj[key], "%s %s.%s" % (isa, oid, key))

    print("objects=%d" % len(objects))
    project = objects[root["rootObject"]]
    facts = {
        "knownRegions": project["knownRegions"],
        "developmentRegion": project["developmentRegion"],
        "ORGANIZATIONNAME": project["attributes"]["ORGANIZATIONNAME"],
        "SystemCapabilities": [t["SystemCapabilities"] for t in project["attributes"]["TargetAttributes"].values()],
    }
    for obj in objects.values():
        if obj["isa"] == "PBXVariantGroup":
            facts["variant:" + obj["name"]] = [objects[c].get("path") for c in obj["children"]]
        if obj["isa"] == "PBXFileReference":
            facts.setdefault("paths", []).append(obj["path"])
    target = objects[project["targets"][0]]
    for conf in objects[target["buildConfigurationList"]]["buildConfigurations"]:
        c = objects[conf]
        for k, v in sorted(c["buildSettings"].items()):
            facts["%s.%s" % (c["name"], k)] = v
    for k in sorted(facts):
        print("%s=%s" % (k, json.dumps(facts[k], ensure_ascii=False, sort_keys=True)))


main()
