# Lists a zip archive as the outside world sees it: one line per entry with its
# name, host system, Unix mode (octal) and method; fails when an entry is corrupt.
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("corrupt entry " + bad)
    for i in z.infolist():
        method = "stored" if i.compress_type == zipfile.ZIP_STORED else "deflated"
        print(i.filename, i.create_system, "%o" % (i.external_attr >> 16), method)
