#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# A kernel-matrix --html page read back by a real headless Chromium: its
# screenshot, and its DOM as parsed against the run's table.  Sourced by
# tests/html-case and tests/lab-matrix-case, which define fail MESSAGE and
# $tmp (a temp folder of the case's own, removed at its end).

# chrome OUT ARG...: headless Chromium (its own profile and home, no
# sandbox as root), at most 60 s; its session must be gone when it ends.
chrome() {
  out=$1
  shift
  # shellcheck disable=SC2154 # $tmp is the sourcing case's
  set -- --headless --user-data-dir="$tmp/profile" --no-first-run --disable-gpu "$@"
  [ "$(id -u)" -ne 0 ] || set -- --no-sandbox "$@"
  mkdir -p "$tmp/home"
  # A background child of a shell without job control leads no group, so
  # setsid starts the session in the same process: its pid is the session.
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache" \
    setsid timeout -k 5 60 chromium "$@" >"$out" 2>"$tmp/chrome.err" &
  session=$!
  wait "$session"
  status=$?
  # Its helpers end with it, as zombies that init reaps a moment later.
  i=0
  while left=$(ps -e -o sid=,pid= | awk -v s="$session" '$1 == s {print $2}') &&
    [ -n "$left" ] && [ "$i" -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  if [ -n "$left" ]; then
    # shellcheck disable=SC2086 # the pids are words
    kill -KILL $left 2>/dev/null
    fail "chromium left processes behind: $left"
  fi
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then fail "chromium hung: $*"; fi
  [ "$status" -eq 0 ] || fail "chromium: status $status: $(tail -n 1 "$tmp/chrome.err")"
}

# file_uri PATH: its file:// URL.
file_uri() { python3 -c 'import pathlib, sys; print(pathlib.Path(sys.argv[1]).resolve().as_uri())' "$1"; }

# check_screenshot PAGE: the page as drawn is a PNG of the window's size,
# well above a blank page's; sets $shot and $blank, their sizes in bytes.
check_screenshot() {
  printf '<!DOCTYPE html><html><head><meta charset="utf-8"><title>blank</title></head><body></body></html>\n' \
    >"$tmp/blank.html"
  for p in blank matrix; do
    if [ "$p" = blank ]; then url=$(file_uri "$tmp/blank.html"); else url=$(file_uri "$1"); fi
    chrome "$tmp/$p.shot.out" --screenshot="$tmp/$p.png" --window-size=1280,720 "$url"
    [ "$(head -c 8 "$tmp/$p.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
      fail "the $p screenshot is not a PNG"
    [ "$(od -An -tu1 -j 16 -N 8 "$tmp/$p.png" | tr -s ' ' | sed 's/^ //')" = "0 0 5 0 0 0 2 208" ] ||
      fail "the $p screenshot is not 1280 x 720"
  done
  blank=$(wc -c <"$tmp/blank.png") shot=$(wc -c <"$tmp/matrix.png")
  if [ "$shot" -le $((blank * 4)) ] || [ "$shot" -le 20000 ]; then
    fail "the page's screenshot ($shot bytes) is hardly more than a blank page's ($blank bytes)"
  fi
}

# page_table REPORT: the rows of a matrix's table on standard output, as
# FLAVOUR|RELEASE|ABI|VERDICT|JOB (JOB "-" on a local run's table); a
# second try's verdict without its mark.
page_table() {
  grep '^| ' "$1" | tail -n +2 |
    awk -F' [|] ' '{sub(/^[|] /, "", $1); sub(/ [|]$/, "", $NF); sub(/ [(]second try: .*[)]$/, "", $7)
      print $2 "|" $3 "|" $6 "|" $7 "|" (NF > 8 ? $9 : "-")}'
}

# check_page PAGE TABLE LINKS [SKIPPED SKIPPED_ABIS]: the page as Chromium
# parsed it against TABLE (page_table's): its headers are every ABI of the
# rows (and SKIPPED_ABIS, those of the flavour SKIPPED, a skipped row), and
# each cell of a row is its ABI's verdict.  LINKS: "logs", each booted
# row's cells link relatively to its log beside the page, or "jobs", each
# to the row's job, whose page the lab's web service serves.  The links
# go to $tmp/links, one a line.
check_page() {
  chrome "$tmp/dom.html" --dump-dom "$(file_uri "$1")"
  python3 - "$tmp/dom.html" "$2" "$(file_uri "$1")" "$3" "${4:-}" "${5:-}" >"$tmp/links" <<'EOF' ||
import html.parser, os, re, sys, urllib.error, urllib.parse, urllib.request

dom, table, page_url, mode, skipped, skipped_abis = sys.argv[1:]

def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)

class Grid(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.head, self.rows, self.cell, self.part = [], [], None, None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("thead", "tbody"):
            self.part = tag
        elif tag == "tr" and self.part == "tbody":
            self.rows.append([])
        elif tag in ("th", "td"):
            self.cell = {"class": a.get("class", ""), "text": "", "links": []}
        elif tag == "a" and self.cell is not None:
            self.cell["links"].append(a.get("href", ""))
    def handle_endtag(self, tag):
        if tag in ("th", "td") and self.cell is not None:
            if self.part == "thead":
                self.head.append(self.cell["text"])
            else:
                self.rows[-1].append(self.cell)
            self.cell = None
    def handle_data(self, data):
        if self.cell is not None:
            self.cell["text"] += data

g = Grid()
g.feed(open(dom, encoding="utf-8").read())
want = {}  # (flavour, abi): verdict
releases, jobs, abis, skip_reason = {}, {}, [], None
for l in open(table, encoding="utf-8"):
    flavour, release, abi, verdict, job = l.rstrip("\n").split("|")
    if abi == "-":
        if flavour != skipped or not verdict.startswith("skip: "):
            fail("%s: a row without a verdict: %r" % (flavour, verdict))
        skip_reason = verdict[len("skip: "):]
        continue
    releases[flavour] = release
    jobs[flavour] = job
    want[(flavour, abi)] = {"ok": "pass", "not ok": "fail", "skip": "skip"}[verdict]
    if abi not in abis:
        abis.append(abi)
for a in skipped_abis.split():
    if a not in abis:
        abis.append(a)
if g.head != ["line", "flavour", "kernel release"] + abis + ["notes"]:
    fail("headers %s, expected the ABIs %s" % (g.head, abis))
if len(g.rows) != len(releases) + (1 if skipped else 0):
    fail("%d rows, expected %d" % (len(g.rows), len(releases) + (1 if skipped else 0)))
words = {"pass": "pass", "fail": "fail", "skip": "skip", "none": "no verdict"}
links = set()
for row in g.rows:
    if len(row) != len(g.head):
        fail("a row of %d cells under %d headers" % (len(row), len(g.head)))
    flavour, release = row[1]["text"], row[2]["text"]
    for abi, c in zip(abis, row[3:-1]):
        if flavour == skipped:
            expected = "skip" if abi in skipped_abis.split() else "empty"
        else:
            expected = want.get((flavour, abi), "empty")
        if c["class"] != expected:
            fail("%s %s: class %r, expected %r" % (flavour, abi, c["class"], expected))
        if expected == "empty":
            if c["text"].strip():
                fail("%s %s: an empty cell says %r" % (flavour, abi, c["text"]))
            continue
        if not c["text"].startswith(words[expected]):
            fail("%s %s: cell %r has no verdict %r" % (flavour, abi, c["text"], words[expected]))
        if flavour == skipped:
            if c["links"]:
                fail("a skipped row links to %s" % c["links"])
            continue
        if not c["text"].endswith(" s") or len(c["links"]) != 1:
            fail("%s %s: cell %r without its seconds or its one link" % (flavour, abi, c["text"]))
        links.add((flavour, c["links"][0]))
    if flavour == skipped:
        if row[-1]["text"] != "skipped: " + skip_reason:
            fail("the skipped row's note %r, not its reason %r" % (row[-1]["text"], skip_reason))
    elif not release.startswith(releases.get(flavour, "?")):
        fail("%s: release %r, expected %r" % (flavour, release, releases.get(flavour)))
if len({f for f, _ in links}) != len(releases) or len(links) != len(releases):
    fail("not one link for each booted pair: %s" % sorted(links))
for flavour, href in sorted(links):
    if mode == "jobs":
        # The row's job, on the lab's web service.
        if href != jobs[flavour]:
            fail("%s links to %r, not its job %r" % (flavour, href, jobs[flavour]))
        try:
            with urllib.request.urlopen(href, timeout=30) as r:
                body = r.read().decode("utf-8", "replace")
        except (urllib.error.URLError, OSError) as e:
            fail("%s's job page %s: %s" % (flavour, href, e))
        # LAVA's job page: its title names the job, its text the kernel.
        job = href.rstrip("/").rsplit("/", 1)[-1]
        if r.status != 200 or not re.search(r"<title>[^<]*Jobs \| %s</title>" % re.escape(job), body):
            fail("%s's job page %s (status %d) is not job %s's" % (flavour, href, r.status, job))
        if "detach-kill-check on " + releases[flavour] not in body:
            fail("%s's job page %s does not name the kernel %s" % (flavour, href, releases[flavour]))
        print(href)
        continue
    # Relative, and opens a file beside the page: that pair's log.
    if urllib.parse.urlsplit(href).scheme:
        fail("link %r is not relative" % href)
    url = urllib.parse.urljoin(page_url, href)
    path = urllib.request.url2pathname(urllib.parse.urlsplit(url).path)
    if not os.path.isfile(path):
        fail("link %r names no file (%s)" % (href, path))
    log = open(path, encoding="utf-8", errors="replace").read()
    if "/" + flavour + "\n" not in log or releases[flavour] not in log or "==== console.log ====" not in log:
        fail("%s is not %s's log with its console" % (path, flavour))
    print(url)
EOF
    fail "the page as Chromium parsed it (above)"
}
