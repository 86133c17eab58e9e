#!/bin/sh
# Checks a kernel-mode driver image (PE32+, x86-64) as the platform's kernel
# will load it, from its headers, tables and code ($OBJDUMP -x and -d,
# objdump): subsystem native; the entry point at the entry routine;
# relocatable (a base relocation table, relocations not stripped, dynamic
# base) and no-execute compatible; imports from exactly the modules named;
# no TLS directory, no TLS, .CRT, constructor or destructor section and no
# section both writable and executable; a section alignment of whole pages
# (a multiple of 0x1000) and every section on a page, as memory integrity
# requires; every use of the probe's kernel routine a call from the probe
# routine, inside a scope of that routine's structured exception handler,
# read whole: unwind flags that name an exception handler,
# __C_specific_handler as the handler, a scope whose filter is 1 (execute
# the handler) or a routine of the image, whose jump target lies inside the
# routine, and which holds the call's return address (what the handler
# compares) and the call itself; every call of the mapping routine
# (MmMapLockedPagesSpecifyCache) with a page priority, its 6th argument,
# stored by the calling routine itself, that asks for no-execute
# (MdlMappingNoExecute), and no call of MmMapLockedPages, which cannot ask;
# no stack allocation of a routine over a page, none of a size only known
# when it runs.
# Tables are keyed by address text: awks that keep numbers as doubles (mawk)
# turn a number above 2^31 into "%.6g" text when it is a key.
# Prints what it found; exits with 1 and a line per fault when one fails.
# usage: check_kernel_image.sh --imports "<module>..." --entry <routine>
#          --probe <routine> <kernel routine> [--max-frame <bytes>] <image>
# AWK names the awk to run (default awk).
set -eu
imports= entry= probe= kprobe= maxframe=4096
while [ $# -gt 1 ]; do
  case $1 in
    --imports) imports=$2; shift 2 ;;
    --entry) entry=$2; shift 2 ;;
    --probe) probe=$2; kprobe=$3; shift 3 ;;
    --max-frame) maxframe=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 1 ] || [ -z "$imports" ] || [ -z "$entry" ] || [ -z "$probe" ]; then
  echo "usage: check_kernel_image.sh --imports \"<module>...\" --entry <routine> --probe <routine> <kernel routine> [--max-frame <bytes>] <image>" >&2
  exit 2
fi
image=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"${OBJDUMP:-objdump}" -x "$image" > "$tmp/x"
"${OBJDUMP:-objdump}" -d "$image" > "$tmp/d"
"${AWK:-awk}" -v name="$(basename "$image")" -v imports="$imports" -v entry="$entry" \
    -v probe="$probe" -v kprobe="$kprobe" -v maxframe="$maxframe" '
function hex(s,   n, i, c) {
  n = 0
  s = tolower(s)
  sub(/^0x/, "", s)
  for (i = 1; i <= length(s); i++) {
    c = index("0123456789abcdef", substr(s, i, 1))
    if (c == 0) return -1
    n = n * 16 + c - 1
  }
  return n
}
# The key of an address: its hex text without leading zeros.
function key(s) {
  s = tolower(s)
  sub(/^0x/, "", s)
  sub(/^0+/, "", s)
  return s == "" ? "0" : s
}
# Hex text of a number, digit by digit (a printf of %x may take only 31 bits).
function hx(n,   t) {
  t = ""
  do { t = substr("0123456789abcdef", n % 16 + 1, 1) t; n = int(n / 16) } while (n > 0)
  return "0x" t
}
function bit(n, b) { return int(n / b) % 2 }
function fault(s) { print name ": " s; failed = 1 }
# A little-endian 32-bit word of the handler data at key k, offset o.
function word(k, o) { return bytes[k, o] + 256 * bytes[k, o + 1] + 65536 * bytes[k, o + 2] + 16777216 * bytes[k, o + 3] }
function isRoutine(a,   f) {
  for (f in addrOf) if (addrOf[f] == a) return 1
  return 0
}
# objdump -x: the headers, data directories, sections, imports, unwind data.
FNR == NR {
  if ($1 == "Characteristics") characteristics = hex($2)
  else if ($1 == "AddressOfEntryPoint") entryRva = hex($2)
  else if ($1 == "ImageBase") imageBase = hex($2)
  else if ($1 == "SectionAlignment") sectionAlignment = hex($2)
  else if ($1 == "Subsystem") { subsystem = hex($2); subsystemText = $0; sub(/^[^(]*/, "", subsystemText) }
  else if ($1 == "DllCharacteristics") dllChars = hex($2)
  else if ($1 == "Entry" && $2 == "5") relocSize = hex($4)
  else if ($1 == "Entry" && $2 == "9") tlsSize = hex($4)
  else if ($0 ~ /^\tDLL Name: /) { dll = $0; sub(/^\tDLL Name: /, "", dll); dlls[++ndll] = dll }
  else if ($0 ~ /^Sections:/) inSections = 1
  else if (inSections && $0 ~ /^ *[0-9]+ /) { secName = $2; secVma[secName] = hex($4) }
  else if (inSections && secName != "" && $0 ~ /^ +[A-Z]/) { secFlags[secName] = $0; secOrder[++nsec] = secName; secName = "" }
  else if (inSections && $0 !~ /^ / && $1 != "Idx") inSections = 0
  # Unwind data: " <vma> (rva: <rva>): <begin> - <end>", then its lines.
  if ($0 ~ /^ [0-9a-f]+ \(rva: [0-9a-f]+\): [0-9a-f]+ - [0-9a-f]+$/) { xKey = key($4); xEnd[xKey] = hex($6); userData = 0 }
  else if ($0 ~ /^\tVersion: [0-9]+, Flags: /) { f = $0; sub(/^.*Flags: /, "", f); flagsOf[xKey] = f }
  else if ($1 == "Handler:") { h = $2; sub(/\.$/, "", h); handlerOf[xKey] = key(h) }
  else if ($0 ~ /^\tUser data:/) userData = 1
  else if (userData && $0 ~ /^\t  [0-9a-f]+:/) { for (i = 2; i <= NF; i++) bytes[xKey, nbytes[xKey]++] = hex($i) }
  else userData = 0
  next
}
# objdump -d: routines and their instructions.
/^[0-9a-f]+ <.*>:$/ {
  fn = $2; sub(/^</, "", fn); sub(/>:$/, "", fn)
  addrOf[fn] = hex($1); keyOf[fn] = key($1)
  if (lastCall != "") { retOf[lastCall] = hex($1); lastCall = "" }
  # A routine starts with no 6th argument of its own stored.
  arg6 = ""
  next
}
/^ +[0-9a-f]+:\t/ {
  a = $1; sub(/:$/, "", a); a = hex(a)
  if (lastCall != "") { retOf[lastCall] = a; lastCall = "" }
  split($0, part, "\t")
  insn = part[3]
  if (insn == "") next
  if (insn ~ /^(sub|add) +\$0x[0-9a-f]+,%rsp/) {
    # A sign-extended immediate: add of a negative size allocates (sub of
    # 128 is written as add of -128), sub of one releases.
    imm = insn; sub(/^(sub|add) +\$0x/, "", imm); sub(/,%rsp.*/, "", imm)
    if (length(imm) == 16 && substr(imm, 1, 8) == "ffffffff") size = hex(substr(imm, 9)) - 4294967296
    else size = hex(imm)
    if (insn ~ /^add/) size = -size
    if (size > maxSize) { maxSize = size; maxFn = fn }
    if (size > maxframe) fault("routine " fn " allocates " size " bytes of stack at once, over " maxframe)
  } else if (insn ~ /^sub +%[a-z0-9]+,%rsp/) {
    fault("routine " fn " allocates a size of stack known only when it runs")
  }
  if (fn != kprobe && (insn ~ "<__imp_" kprobe ">" || insn ~ "<" kprobe ">")) {
    if (insn ~ /^call/) { ++nuse; useFn[nuse] = fn; useAt[nuse] = a; lastCall = nuse }
    else fault("routine " fn " reaches " kprobe " without a call (" insn ")")
  }
  # The mapping of locked pages: the 6th argument, the page priority, lies
  # at 0x28(%rsp) at the call and must ask for no-execute.
  if (insn ~ /^mov[a-z]* +[^,]+,0x28\(%rsp\)$/) arg6 = insn
  if (fn != "MmMapLockedPages" && (insn ~ /<(__imp_)?MmMapLockedPages>/))
    fault("routine " fn " maps locked pages with MmMapLockedPages, which cannot ask for no-execute")
  if (fn != "MmMapLockedPagesSpecifyCache" && insn ~ /<(__imp_)?MmMapLockedPagesSpecifyCache>/) {
    if (insn !~ /^call/) fault("routine " fn " reaches MmMapLockedPagesSpecifyCache without a call (" insn ")")
    else {
      ++nmap
      prio = arg6; sub(/,0x28\(%rsp\)$/, "", prio)
      if (prio !~ /^mov[a-z]* +\$0x[0-9a-f]+$/) fault("routine " fn " maps locked pages with a page priority not known before it runs")
      else {
        sub(/^mov[a-z]* +\$/, "", prio)
        if (!bit(hex(prio), 1073741824)) fault("routine " fn " maps locked pages executable: page priority " prio ", without MdlMappingNoExecute (0x40000000)")
      }
    }
  }
  # A routine called may write over the slots of its arguments: a store before
  # another call is not the one the mapping reads.
  if (insn ~ /^call/) arg6 = ""
}
END {
  if (subsystem != 1) fault("subsystem " subsystemText ", not native")
  if (!(entry in addrOf)) fault("no routine " entry)
  else if (imageBase + entryRva != addrOf[entry]) fault("the entry point is not " entry)
  if (bit(characteristics, 1)) fault("relocations stripped")
  if (relocSize == 0) fault("no base relocation table")
  if (!bit(dllChars, 64)) fault("no dynamic base")
  if (!bit(dllChars, 256)) fault("not no-execute compatible")
  if (tlsSize != 0) fault("a TLS directory")
  # Imports: exactly the modules named, as the loader compares them.
  n = split(imports, want, " ")
  for (i = 1; i <= n; i++) wanted[tolower(want[i])] = want[i]
  for (i = 1; i <= ndll; i++) {
    got[tolower(dlls[i])] = 1
    if (!(tolower(dlls[i]) in wanted)) fault("imports " dlls[i])
  }
  for (k in wanted) if (!(k in got)) fault("imports nothing of " wanted[k])
  # Pages: memory integrity refuses an image whose sections share one.
  if (sectionAlignment == 0 || sectionAlignment % 4096 != 0)
    fault("section alignment " hx(sectionAlignment) ", not a multiple of a page (0x1000)")
  for (i = 1; i <= nsec; i++) {
    s = secOrder[i]
    if (s ~ /^\.(tls|CRT|ctors|dtors|init_array|fini_array)/) fault("a section " s)
    if (secFlags[s] ~ /CODE/ && secFlags[s] !~ /READONLY/) fault("section " s " is writable and executable")
    if ((secVma[s] - imageBase) % 4096 != 0) fault("section " s " at " hx(secVma[s] - imageBase) " of the image, not on a page")
    secList = secList " " s
  }
  # The probe: its unwind record read whole (flags, handler, each scope of
  # the handler data), then the calls, each inside a sound scope.
  if (!(probe in addrOf)) fault("no routine " probe)
  else {
    p = keyOf[probe]
    begin = addrOf[probe]
    if (!(p in handlerOf)) fault(probe " has no exception handler")
    else {
      if (flagsOf[p] !~ /UNW_FLAG_EHANDLER/)
        fault("the unwind record of " probe " names no exception handler (flags: " flagsOf[p] ")")
      if (!("__C_specific_handler" in keyOf) || handlerOf[p] != keyOf["__C_specific_handler"])
        fault("the exception handler of " probe " is not __C_specific_handler")
    }
    nb = nbytes[p] + 0
    nscope = nb >= 4 ? word(p, 0) : 0
    if (nb < 4 + 16 * nscope) { fault("the handler data of " probe " is cut short"); nscope = 0 }
    nsound = 0
    for (j = 0; j < nscope; j++) {
      o = 4 + 16 * j
      filter = word(p, o + 8); target = word(p, o + 12)
      what = probe " scope " (j + 1)
      sound = 1
      if (filter != 1 && (filter == 0 || !isRoutine(imageBase + filter))) {
        fault(what ": filter " hx(filter) " is neither 1 (execute the handler) nor a routine of the image")
        sound = 0
      }
      if (target == 0) {
        fault(what ": no jump target, a termination handler and not an exception handler")
        sound = 0
      } else if (imageBase + target < begin || !(p in xEnd) || imageBase + target >= xEnd[p]) {
        fault(what ": its jump target lies outside " probe)
        sound = 0
      }
      if (sound) {
        ++nsound
        scopeBegin[nsound] = imageBase + word(p, o); scopeEnd[nsound] = imageBase + word(p, o + 4)
      }
    }
    if (nuse == 0) fault("no call of " kprobe)
    for (u = 1; u <= nuse; u++) {
      if (useFn[u] != probe) { fault(useFn[u] " calls " kprobe " outside " probe); continue }
      # The handler looks for the return address in a scope; that scope
      # must hold the call too.
      inside = 0; early = 0
      for (j = 1; j <= nsound; j++)
        if ((u in retOf) && retOf[u] >= scopeBegin[j] && retOf[u] < scopeEnd[j]) {
          if (useAt[u] >= scopeBegin[j]) inside = 1
          else early = j
        }
      if (inside) continue
      if (early) fault(probe " calls " kprobe " at " hx(useAt[u]) ", before the begin of the scope that holds its return address (" hx(scopeBegin[early]) ")")
      else fault(probe " calls " kprobe " outside the scopes of its exception handler")
    }
  }
  if (failed) exit 1
  printf "%s: native, entry %s, relocatable, no-execute compatible; imports", name, entry
  for (i = 1; i <= ndll; i++) printf " %s", dlls[i]
  printf "; sections%s, each on a page (alignment %s); %d call of %s, in %s under __C_specific_handler; %d mapping of locked pages, no-execute;", \
    secList, hx(sectionAlignment), nuse, kprobe, probe, nmap
  printf " largest stack allocation %d bytes (%s)\n", maxSize, maxFn
}' "$tmp/x" "$tmp/d"
