# Parses an XML file with xml.etree and prints every attribute of every element as
# "tag@name=value" (namespaces dropped), then every non-blank element text as
# "tag=text", in document order; fails when the file is not well-formed.
import sys
import xml.etree.ElementTree as ET


def local(name):
    return name.rsplit("}", 1)[-1]


for el in ET.parse(sys.argv[1]).getroot().iter():
    for k, v in el.attrib.items():
        print("%s@%s=%s" % (local(el.tag), local(k), v))
    if el.text and el.text.strip():
        print("%s=%s" % (local(el.tag), el.text.strip()))
