"""Fake host programs: a folder of shell scripts, first on PATH, that record their argv."""
import json
import shlex
import sys
import textwrap


class FakeBin:
    """A folder of fake host programs, first on PATH; each records its argv as a JSON line."""

    def __init__(self, folder):
        self.folder = folder
        self.log = folder / "calls.jsonl"

    def add(self, name, script="", exit_code=0):
        """Adds program `name` running the shell `script` after recording its arguments."""
        path = self.folder / name
        path.write_text(textwrap.dedent(f"""\
            #!/bin/sh
            {shlex.quote(sys.executable)} -c 'import json,sys; sys.stdout.write(json.dumps(sys.argv[1:]) + chr(10))' \\
              {shlex.quote(name)} "$@" >> {shlex.quote(str(self.log))}
            {textwrap.dedent(script)}
            exit {exit_code}
            """))
        path.chmod(0o755)
        return path

    def calls(self, name=None):
        if not self.log.exists():
            return []
        rows = [json.loads(line) for line in self.log.read_text().splitlines()]
        return [row[1:] for row in rows if name is None or row[0] == name]
