#!/usr/bin/python3
"""Renders the templates of Home Assistant discovery configs with plain Jinja2, as Home
Assistant would for a message on their state topic.

Input: a file (the one argument) holding a JSON object {"configs": [config, ...], "payloads": [text, ...]}.
Output: one line per payload, config and template, sorted:
    PAYLOAD_INDEX UNIQUE_ID FIELD RENDERED
FIELD is value_template, availability_template or json_attributes_template. Only Jinja2's
own syntax, tests and filters are available, so a template that needs more fails here.
"""
import json
import sys

import jinja2

FIELDS = ("value_template", "availability_template", "json_attributes_template")


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        request = json.load(source)
    environment = jinja2.Environment(undefined=jinja2.StrictUndefined)
    lines = []
    for index, payload in enumerate(request["payloads"]):
        variables = {"value": payload, "value_json": json.loads(payload)}
        for config in request["configs"]:
            for field in FIELDS:
                if field not in config:
                    continue
                rendered = environment.from_string(config[field]).render(variables)
                lines.append(f"{index} {config['unique_id']} {field} {rendered}")
    print("\n".join(sorted(lines)))


if __name__ == "__main__":
    main()
