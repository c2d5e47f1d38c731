# Loads an icon set's Contents.json and prints the file name of each image, one a line.
import json
import sys

for image in json.load(open(sys.argv[1]))["images"]:
    print(image["filename"])
