#pragma once
// An outside reader of the diagnostics journal (python3 -c): every line must
// be ended, decode as UTF-8 and parse as JSON; it exits non-zero naming the
// first line that does not.

inline constexpr const char* kStrictJournalReader =
    "import json, sys\n"
    "lines = open(sys.argv[1], 'rb').read().split(b'\\n')\n"
    "assert lines[-1] == b'', 'the last line is not ended'\n"
    "for number, line in enumerate(lines[:-1], 1):\n"
    "    try:\n"
    "        json.loads(line.decode('utf-8'))\n"
    "    except ValueError as error:\n"
    "        sys.exit('line %d: %s' % (number, error))\n";
