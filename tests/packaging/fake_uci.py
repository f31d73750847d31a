#!/usr/bin/env python3
"""A stand-in for OpenWrt's uci command, enough of it for the init script:
get, set, add_list, delete and commit, with named and @type[N] sections.
Reads and writes FAKE_UCI_STATE (JSON: "committed" and "staged", each config
-> list of sections {"name", "type", "options"}; a list option is a JSON
list) and appends each call to FAKE_UCI_CALLS, a line each ("uci -q get ...").
Like uci, reads see the staged changes; commit makes them permanent."""

import json
import os
import re
import sys


def find(sections, name):
    match = re.fullmatch(r"@(\w+)\[(-?\d+)\]", name)
    if match:
        typed = [s for s in sections if s["type"] == match.group(1)]
        index = int(match.group(2))
        return typed[index] if -len(typed) <= index < len(typed) else None
    return next((s for s in sections if s["name"] == name), None)


def main(argv):
    with open(os.environ["FAKE_UCI_CALLS"], "a") as calls:
        calls.write(" ".join(["uci"] + argv) + "\n")
    args = [a for a in argv if a != "-q"]
    with open(os.environ["FAKE_UCI_STATE"]) as f:
        state = json.load(f)
    staged = state["staged"]
    command, rest = args[0], args[1:]

    if command == "commit":
        state["committed"][rest[0]] = json.loads(json.dumps(staged.get(rest[0], [])))
    else:
        path, _, value = rest[0].partition("=")
        config, section_name, option = (path.split(".", 2) + [None, None])[:3]
        sections = staged.setdefault(config, [])
        section = find(sections, section_name)
        if command == "get":
            if section is None:
                return 1
            if option is None:
                print(section["type"])
                return 0
            if option not in section["options"]:
                return 1
            got = section["options"][option]
            print(" ".join(got) if isinstance(got, list) else got)
            return 0
        if command == "set" and option is None:
            if section is None:
                sections.append({"name": section_name, "type": value, "options": {}})
            else:
                section["type"] = value
        elif section is None:
            return 1
        elif command == "set":
            section["options"][option] = value
        elif command == "add_list":
            current = section["options"].get(option, [])
            section["options"][option] = (current if isinstance(current, list) else [current]) + [value]
        elif command == "delete":
            if option is None:
                sections.remove(section)
            elif option in section["options"]:
                del section["options"][option]
            else:
                return 1
        else:
            return 2
    with open(os.environ["FAKE_UCI_STATE"], "w") as f:
        json.dump(state, f)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
