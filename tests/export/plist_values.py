# Parses a property list (the file, or an entry of a zip archive) and prints its
# keys and values sorted, one "key=value" line each.
import plistlib
import sys
import zipfile

if len(sys.argv) > 2:
    with zipfile.ZipFile(sys.argv[1]) as z:
        data = z.read(sys.argv[2])
else:
    with open(sys.argv[1], "rb") as f:
        data = f.read()
for k, v in sorted(plistlib.loads(data).items()):
    print("%s=%s" % (k, v))
