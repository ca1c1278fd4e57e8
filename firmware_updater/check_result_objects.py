#!/usr/bin/python3
"""Checks every line of the given files against the updater's result schema.

Usage: check_result_objects.py SCHEMA FILE...
Each line must be one JSON object that the schema accepts. Prints one line per
fault (file, line number, what is wrong) and exits 1 when there is any.
"""
import json
import sys

import jsonschema


def main(schema_path, paths):
    with open(schema_path, encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    faults = 0
    for path in paths:
        with open(path, encoding="utf-8") as objects:
            for number, line in enumerate(objects, 1):
                try:
                    errors = list(validator.iter_errors(json.loads(line)))
                except json.JSONDecodeError as error:
                    errors = [error]
                for error in errors:
                    print(f"{path}:{number}: {getattr(error, 'message', error)}")
                faults += len(errors)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
