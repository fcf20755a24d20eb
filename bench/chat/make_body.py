#!/usr/bin/env python3
"""Writes a chat request of about N bytes: make_body.py <bytes> <file>."""
import json
import sys

size, path = int(sys.argv[1]), sys.argv[2]
request = {
    "model": "gpt-4o-mini",
    "messages": [
        {"role": "system", "content": "You are a helpful assistant."},
        {"role": "user", "content": ""},
    ],
    "temperature": 0.2,
}
# Plain prose without keywords that the router acts on: the request goes remote.
base = len(json.dumps(request, separators=(",", ":")))
filler = ("lorem ipsum dolor sit amet consectetur adipiscing elit " * (size // 50 + 1))[: max(0, size - base)]
request["messages"][1]["content"] = filler
with open(path, "w", encoding="utf-8") as out:
    json.dump(request, out, separators=(",", ":"))
