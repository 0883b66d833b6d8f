#!/usr/bin/env python3
"""An export document with N points made from the demo's: reads the demo's
export (kvx export) and writes one with N points, each a demo point under the
address 2:240/NODE.POINT (30,000 points per node from node 100 on) and a
name that ends with its number. For `kvx import --force`."""
import json
import sys

doc = json.load(open(sys.argv[1]))
demo = doc["points"]
out = []
for k in range(int(sys.argv[2])):
    p = dict(demo[k % len(demo)])
    aka = "2:240/%d.%d" % (100 + k // 30000, k % 30000 + 1)
    p["mailaka"] = aka
    p["akas"] = [aka]
    p["name"] = (p["name"] or "Punkt")[:20] + " " + str(k)
    out.append(p)
doc["points"] = out
json.dump(doc, sys.stdout)
