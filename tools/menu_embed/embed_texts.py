#!/usr/bin/env python3
"""Writes the menu's text tables as C++ source from texts.json.

texts.json holds the languages in column order and three tables: "ids" (the
numbered texts, one object per id), "keys" and "controls" (objects with a
"key" and one member per language code). Every row gives every language: a
missing or empty text stops the build.

usage: embed_texts.py texts.json out.cpp
"""
import json
import sys


def literal(text):
    out = ['"']
    for ch in text:
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif ch == '\n':
            out.append('\\n')
        elif ord(ch) < 0x20:
            out.append('\\%03o' % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def columns(row, languages):
    missing = [code for code in languages if not row.get(code)]
    if missing:
        raise SystemExit('texts.json: %s lacks %s' % (row.get('key', row.get('en')), ', '.join(missing)))
    return [row[code] for code in languages]


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding='utf-8') as f:
        tables = json.load(f)
    languages = tables['languages']
    lines = ['// Generated from texts.json by embed_texts.py; edit texts.json.',
             '#include "menu/text_tables.h"', '', 'namespace quenmark::menu::tables {', '']
    lines.append('const char* const kIdTexts[kLanguageCount][kTextIdCount] = {')
    for column in range(len(languages)):
        lines.append('  {')
        for row in tables['ids']:
            lines.append('    ' + literal(columns(row, languages)[column]) + ',')
        lines.append('  },')
    lines.append('};')
    for name, rows in (('kKeyTexts', tables['keys']), ('kControlsTexts', tables['controls'])):
        lines.append('')
        lines.append('const KeyedText %s[] = {' % name)
        for row in rows:
            key = row['key']
            texts = ', '.join(literal(t) for t in columns(row, languages))
            lines.append('  {%s, %d, {%s}},' % (literal(key), len(key.encode('utf-8')), texts))
        lines.append('};')
        lines.append('const size_t %sCount = %d;' % (name, len(rows)))
    lines += ['', '}  // namespace quenmark::menu::tables', '']
    with open(target, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines))


if __name__ == '__main__':
    main()
