#!/usr/bin/env bash
# Checks the Debian copyright file of the package in the machine-readable format
# (https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/): its header, a
# Copyright and a License field in every Files paragraph, and a text for every licence
# named. Either the file itself, or --install BUILD_DIR: the file as `cmake --install`
# puts it in place, at usr/share/doc/vimorella/copyright.
set -euo pipefail
if [ "${1:-}" = --install ]; then
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  cmake --install "$2" --prefix "$root/usr" > /dev/null
  file="$root/usr/share/doc/vimorella/copyright"
  [ -f "$file" ] || { echo "no usr/share/doc/vimorella/copyright among the installed files"; exit 1; }
  [ "$(stat -c %a "$file")" = 644 ] || { echo "copyright is not mode 644"; exit 1; }
else
  file=$1
fi
awk '
  function fail(message) { print FILENAME ": " message; failed = 1; exit 1 }
  function endParagraph() {
    if (paragraph == 1) {
      if (!("Format" in fields) || fields["Format"] != "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        fail("the first paragraph does not name the format");
    } else if ("Files" in fields) {
      if (!("Copyright" in fields) || !("License" in fields))
        fail("a Files paragraph without Copyright or License");
      files++;
      split(fields["License"], name, "\n");
      named[name[1]] = 1;
      if (licenceText > 0) explained[name[1]] = 1;
    } else if ("License" in fields) {
      split(fields["License"], name, "\n");
      if (licenceText == 0) fail("licence " name[1] " without a text");
      explained[name[1]] = 1;
    } else if (paragraph > 0) {
      fail("a paragraph that is neither Files nor License");
    }
    delete fields;
    field = ""; licenceText = 0;
  }
  /^[ \t]*$/ { if (inParagraph) endParagraph(); inParagraph = 0; next }
  /^[ \t]/ {
    if (field == "") fail("a continuation line outside a field");
    if (field == "License") licenceText++;
    next
  }
  /^[A-Za-z-]+:/ {
    if (!inParagraph) { paragraph++; inParagraph = 1 }
    field = substr($0, 1, index($0, ":") - 1);
    value = substr($0, index($0, ":") + 1);
    gsub(/^[ \t]+|[ \t]+$/, "", value);
    if (field in fields) fail("field " field " twice in one paragraph");
    fields[field] = value;
    next
  }
  { fail("not a field: " $0) }
  END {
    if (failed) exit 1;
    if (inParagraph) endParagraph();
    if (files == 0) fail("no Files paragraph");
    for (licence in named)
      if (!(licence in explained)) fail("licence " licence " is named but has no text");
  }
' "$file"
echo "$file: machine-readable copyright file"
