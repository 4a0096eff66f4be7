#!/usr/bin/env python3
"""Writes an application file of 10,000 Ramp blocks (40 folders of 250,
each block's output changing every 50 ms) plus the services, for
vynweb's figures (bench/vynweb_figures.sh)."""
import json
import sys

FOLDERS, PER_FOLDER = 40, 250
next_id = 5
folders = []
for f in range(FOLDERS):
    fid = next_id
    next_id += 1
    kids = []
    for b in range(PER_FOLDER):
        kids.append({"children": [], "id": next_id, "name": f"r{b}",
                     "props": [{"name": "updateInterval", "value": 50}, {"name": "period", "value": 2000}],
                     "type": {"kitName": "control.util", "name": "Ramp"}})
        next_id += 1
    folders.append({"children": kids, "props": [], "id": fid, "name": f"F{f}",
                    "type": {"kitName": "core.sys", "name": "Folder"}})
service = {"children": [
    {"children": [], "props": [], "id": 2, "name": "PlatformService", "type": {"kitName": "core.sys", "name": "PlatformService"}},
    {"children": [], "props": [], "id": 3, "name": "CommService", "type": {"kitName": "core.comm", "name": "CommService"}},
    {"children": [], "props": [], "id": 4, "name": "ModService", "type": {"kitName": "core.sys", "name": "ModService"}}],
    "props": [], "id": 1, "name": "Service", "type": {"kitName": "core.sys", "name": "Folder"}}
app = {"comps": [{"children": [service] + folders, "props": [{"name": "appName", "value": "bench10k"}],
                  "id": 0, "name": "App", "type": {"kitName": "core.sys", "name": "App"}}],
       "kits": [{"checksum": 1193449747, "name": "core.sys"}, {"checksum": 3653002957, "name": "core.comm"},
                {"checksum": 2632832932, "name": "control.util"}],
       "links": [], "version": "0.1"}
json.dump(app, open(sys.argv[1], "w"))
