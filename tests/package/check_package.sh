#!/usr/bin/env bash
# Builds the Debian packages from a finished build tree with CPack and checks
# them. qor99: its files and their modes (dpkg-deb -c), its control data,
# dependencies and maintainer scripts (dpkg -I, and the scripts run against a
# scratch root with the system tools replaced by recorders), lintian, the unit
# (systemd-analyze verify), the manual page (man -l, no warnings, every option
# of the program documented) and the bash completion. libpam-qor99: its files,
# control data and conffiles, lintian, the module's exported symbols and its
# manual page (every setting documented).
#
#   check_package.sh <build directory> <scratch directory>
set -euo pipefail

build="$1"
work="$2"
version=2.0.0
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

need() {
  command -v "$1" >/dev/null 2>&1 || {
    echo "FAIL: $1 is missing (scripts/deps test installs it)" >&2
    exit 1
  }
}
for tool in cpack dpkg dpkg-deb lintian systemd-analyze man scdoc nm; do need "$tool"; done

rm -rf "$work"
mkdir -p "$work"

# --- Build the package (the build tree is already complete).
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
  exit 1
fi
deb="$work/cpack/qor99_${version}_amd64.deb"
[[ -f "$deb" ]] || {
  ls -l "$work/cpack" >&2
  fail "no $deb"
  exit 1
}

# --- Files, owners and modes.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort >"$work/files"
sort >"$work/files.expected" <<'EOF'
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/default/
-rw-r--r-- root/root ./etc/default/qor99
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/qor99
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/qor99.service
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/qor99
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/qor99/
-rw-r--r-- root/root ./usr/share/doc/qor99/README.md
-rw-r--r-- root/root ./usr/share/doc/qor99/api.md
-rw-r--r-- root/root ./usr/share/doc/qor99/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/qor99/copyright
-rw-r--r-- root/root ./usr/share/doc/qor99/deploy.md
-rw-r--r-- root/root ./usr/share/doc/qor99/derivation.md
-rw-r--r-- root/root ./usr/share/doc/qor99/enrolment.md
-rw-r--r-- root/root ./usr/share/doc/qor99/offline.md
-rw-r--r-- root/root ./usr/share/doc/qor99/openssh.md
-rw-r--r-- root/root ./usr/share/doc/qor99/registry.md
-rw-r--r-- root/root ./usr/share/doc/qor99/signin.md
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/qor99
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/qor99.1.gz
EOF
if ! diff -u "$work/files.expected" "$work/files" >"$work/files.diff"; then
  cat "$work/files.diff" >&2
  fail "package contents differ (dpkg-deb -c)"
fi

# --- Control data.
dpkg -I "$deb" >"$work/info"
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == qor99 ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version)"
[[ "$(field Architecture)" == amd64 ]] || fail "Architecture: $(field Architecture)"
[[ -n "$(field Maintainer)" ]] || fail "no Maintainer"
depends="$(field Depends)"
# From dpkg-shlibdeps: the libraries the executable links, with versions.
for library in libc6 libstdc++6 libgcc-s1 libssl3 libutf8proc2; do
  [[ ", $depends," == *", $library (>= "*")"* ]] ||
    fail "Depends lacks a versioned $library: $depends"
done
# Argon2id is our own; libargon2 is only the tests' reference.
[[ "$depends" != *libargon2* ]] || fail "Depends names libargon2: $depends"
[[ ", $depends," == *", adduser,"* ]] || fail "Depends lacks adduser: $depends"
[[ "$(field Recommends)" == bash-completion ]] || fail "Recommends: $(field Recommends)"
# Every document under docs/ is shipped (the list above names them).
for doc in "$(dirname "$0")"/../../docs/*.md; do
  grep -qF "./usr/share/doc/qor99/$(basename "$doc")" "$work/files" ||
    fail "the package lacks $(basename "$doc")"
done
for member in postinst prerm postrm conffiles md5sums; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +(\* +)?${member}( |$)" "$work/info" ||
    fail "dpkg -I shows no control member $member"
done
mkdir -p "$work/control" "$work/root"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ "$(stat -c %a "$work/control/$script")" == 755 ]] || fail "$script is not mode 0755"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
[[ "$(cat "$work/control/conffiles")" == /etc/default/qor99 ]] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
dpkg-deb -x "$deb" "$work/root"

# --- Maintainer scripts: install, upgrade, remove, purge against a scratch
# root. The system tools they call are replaced by recorders.
stubs="$work/stubs"
mkdir -p "$stubs"
for tool in adduser chown deb-systemd-helper deb-systemd-invoke systemctl; do
  cat >"$stubs/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
exit 0
EOF
  chmod +x "$stubs/$tool"
done
target="$work/target"
state="$target/var/lib/qor99"
mkdir -p "$target"
run_script() {
  : >"$work/calls"
  PATH="$stubs:$PATH" DPKG_ROOT="$target" "$work/control/$1" "${@:2}" ||
    fail "$1 $* failed"
}
called() {
  grep -qxF -- "$1" "$work/calls" || fail "expected the call '$1'; calls: $(tr '\n' ';' <"$work/calls")"
}

run_script postinst configure
called "adduser --system --group --quiet --no-create-home --home /var/lib/qor99 qor99"
# No systemd runs in the scratch root: the script says that nothing was
# started and how to start it.
PATH="$stubs:$PATH" DPKG_ROOT="$target" "$work/control/postinst" configure \
  >"$work/postinst.out" 2>&1 || fail "postinst configure without systemd failed"
grep -q "the qor99 service was not started" "$work/postinst.out" ||
  fail "postinst does not say that the service was not started: $(cat "$work/postinst.out")"
grep -q "runuser -u qor99 -- qor99 --web internal --data-dir /var/lib/qor99" "$work/postinst.out" ||
  fail "postinst does not say how to start the service"
called "chown qor99:qor99 $state"
called "deb-systemd-helper enable qor99.service"
[[ -d "$state" && "$(stat -c %a "$state")" == 700 ]] || fail "postinst made no 0700 $state"

mkdir -p "$state/data/qor99" "$state/log/qor99"
echo '{}' >"$state/data/qor99/tokens.json"
echo 'event' >"$state/log/qor99/audit.log"
chmod 0750 "$state"  # an operator's choice, kept by an upgrade

run_script prerm upgrade "$version"
run_script postinst configure "$version"
[[ -f "$state/data/qor99/tokens.json" && -f "$state/log/qor99/audit.log" ]] ||
  fail "an upgrade lost the service's data"
[[ "$(stat -c %a "$state")" == 750 ]] || fail "an upgrade changed the mode of $state"
grep -q '^chown' "$work/calls" && fail "an upgrade changed the owner of $state"

run_script prerm remove
run_script postrm remove
called "deb-systemd-helper mask qor99.service"
[[ -f "$state/data/qor99/tokens.json" ]] || fail "remove deleted the service's data"

run_script postrm purge
called "deb-systemd-helper purge qor99.service"
[[ ! -e "$state" ]] || fail "purge left $state"
[[ -d "$target/var/lib" ]] || fail "purge removed more than $state"

# --- lintian: nothing but the overridden tags (explained in the override file).
# The override of spelling "errors" in compiler-made fragments may find none,
# depending on the code generated; lintian then notes it, which is fine.
lintian_status=0
lintian --display-info --display-experimental --pedantic "$deb" >"$work/lintian" 2>&1 ||
  lintian_status=$?
if ((lintian_status)) ||
  grep -v -e 'running with root privileges is not recommended' \
    -e '^W: qor99: mismatched-override spelling-error-in-binary \*H \* ' \
    -e '^N: .*[0-9]\+ unused override' "$work/lintian" | grep -q .; then
  cat "$work/lintian" >&2
  fail "lintian reports tags"
fi

# --- The unit. systemd-analyze checks that ExecStart names an executable and
# that the manual page of Documentation= exists: both are taken from the
# unpacked package.
unit="$work/root/usr/lib/systemd/system/qor99.service"
mkdir -p "$work/verify"
sed "s|/usr/bin/qor99|$work/root/usr/bin/qor99|" "$unit" >"$work/verify/qor99.service"
if ! MANPATH="$work/root/usr/share/man" systemd-analyze verify "$work/verify/qor99.service" \
  >"$work/verify.log" 2>&1; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify"
elif grep -q . "$work/verify.log"; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify warns"
fi
for setting in "User=qor99" "WorkingDirectory=/var/lib/qor99" "ProtectSystem=strict" \
  "ReadWritePaths=/var/lib/qor99" "PrivateTmp=yes" "NoNewPrivileges=yes" \
  "MemoryDenyWriteExecute=yes" "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK" \
  "SystemCallFilter=@system-service" "CapabilityBoundingSet=" \
  "EnvironmentFile=-/etc/default/qor99" "ExecStartPre=/bin/rm -f /var/lib/qor99/access-token" \
  'ExecStart=/usr/bin/qor99 --token-file /var/lib/qor99/access-token $QOR99_OPTIONS'; do
  grep -qxF -- "$setting" "$unit" || fail "the unit lacks $setting"
done
grep -qx 'QOR99_OPTIONS="--web internal"' "$work/root/etc/default/qor99" ||
  fail "/etc/default/qor99 lacks the options line"

# --- The manual page renders without warnings and documents the program.
page="$work/root/usr/share/man/man1/qor99.1.gz"
MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" >"$work/man.txt" 2>"$work/man.err" ||
  fail "man -l failed"
if grep -q . "$work/man.err"; then
  cat "$work/man.err" >&2
  fail "man -l warns"
fi
for heading in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS FILES ENVIRONMENT "EXIT STATUS" EXAMPLES; do
  grep -qx "$heading" "$work/man.txt" || fail "the manual page has no section $heading"
done
grep -q 'cat /var/lib/qor99/access-token' "$work/man.txt" ||
  fail "the manual page does not say how to read the token"
program="$work/root/usr/bin/qor99"
[[ "$("$program" --version 2>/dev/null)" == "QOR-99 v$version" ]] || fail "the packaged program's --version"
# -help lists every option the parser accepts; --help shows the usage text.
"$program" -help 2>/dev/null | grep -oE '^  --[a-z-]+' | sed 's/^ *//' | sort -u >"$work/options"
[[ -s "$work/options" ]] || fail "qor99 -help listed no options"
"$program" --help 2>/dev/null |
  sed -n '/^Commands:/,/^$/p' | grep -oE '^  [a-z-]+' | sed 's/^ *//' | sort -u >"$work/commands"
[[ -s "$work/commands" ]] || fail "qor99 --help listed no commands"
completion="$work/root/usr/share/bash-completion/completions/qor99"
while read -r option; do
  grep -qE "^ {7}$option( |$)" "$work/man.txt" || fail "the manual page does not document $option"
  grep -qE -- "$option( |\"|$)" "$completion" || fail "the completion does not offer $option"
done <"$work/options"
grep -oE '^ {7}--[a-z-]+' "$work/man.txt" | sed 's/^ *//' | sort -u >"$work/man-options"
while read -r option; do
  [[ $option == --help ]] && continue
  grep -qxF -- "$option" "$work/options" || fail "the manual page documents $option, which qor99 does not accept"
done <"$work/man-options"
while read -r command; do
  grep -qE "^ {7}$command( |$)" "$work/man.txt" || fail "the manual page does not document the command $command"
done <"$work/commands"

# --- The bash completion.
complete_line() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _qor99; echo "${COMPREPLY[*]}"' \
    _ "$completion" "$@"
}
[[ "$(complete_line qor99 "")" == "generate identity device wallet verify validate export-console help" ]] ||
  fail "completion of the command: $(complete_line qor99 "")"
[[ "$(complete_line qor99 --mo)" == "--mode" ]] || fail "completion of --mo: $(complete_line qor99 --mo)"
[[ "$(complete_line qor99 --mode "")" == "qor99 bip39" ]] || fail "completion of --mode values"
[[ "$(complete_line qor99 --web = ex)" == "external" ]] || fail "completion of --web=ex"
[[ -z "$(complete_line qor99 wallet --mo)" ]] || fail "completion after the command"

# --- libpam-qor99: the PAM module.
pam_deb="$work/cpack/libpam-qor99_${version}_amd64.deb"
if [[ ! -f "$pam_deb" ]]; then
  fail "no $pam_deb"
else
  dpkg-deb -c "$pam_deb" | awk '{ print $1, $2, $6 }' | sort >"$work/pam-files"
  sort >"$work/pam-files.expected" <<'EOF'
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/qor99/
-rw-r--r-- root/root ./etc/qor99/pam-users
-rw-r--r-- root/root ./etc/qor99/pam.conf
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/x86_64-linux-gnu/
drwxr-xr-x root/root ./lib/x86_64-linux-gnu/security/
-rw-r--r-- root/root ./lib/x86_64-linux-gnu/security/pam_qor99.so
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/libpam-qor99/
-rw-r--r-- root/root ./usr/share/doc/libpam-qor99/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/libpam-qor99/copyright
-rw-r--r-- root/root ./usr/share/doc/libpam-qor99/openssh.md
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/libpam-qor99
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/pam_qor99.8.gz
EOF
  if ! diff -u "$work/pam-files.expected" "$work/pam-files" >"$work/pam-files.diff"; then
    cat "$work/pam-files.diff" >&2
    fail "libpam-qor99 contents differ (dpkg-deb -c)"
  fi
  pam_field() { dpkg-deb -f "$pam_deb" "$1"; }
  [[ "$(pam_field Package)" == libpam-qor99 ]] || fail "Package: $(pam_field Package)"
  [[ "$(pam_field Version)" == "$version" ]] || fail "libpam-qor99 Version: $(pam_field Version)"
  [[ "$(pam_field Description)" == "PAM module: sign in by approving in the browser with QOR-99"* ]] ||
    fail "libpam-qor99 Description: $(pam_field Description | head -1)"
  pam_depends="$(pam_field Depends)"
  # From dpkg-shlibdeps: the libraries the module links, with versions.
  for library in libc6 libstdc++6 libpam0g libcurl4 libqrencode4 libssl3; do
    [[ ", $pam_depends," == *", $library (>= "*")"* ]] ||
      fail "libpam-qor99 Depends lacks a versioned $library: $pam_depends"
  done
  [[ ", $pam_depends," != *", adduser,"* ]] || fail "libpam-qor99 depends on adduser"
  mkdir -p "$work/pam-control" "$work/pam-root"
  dpkg-deb -e "$pam_deb" "$work/pam-control"
  [[ "$(cat "$work/pam-control/conffiles")" == $'/etc/qor99/pam.conf\n/etc/qor99/pam-users' ]] ||
    fail "libpam-qor99 conffiles: $(cat "$work/pam-control/conffiles")"
  for script in postinst prerm postrm; do
    [[ ! -e "$work/pam-control/$script" ]] || fail "libpam-qor99 has a $script"
  done
  dpkg-deb -x "$pam_deb" "$work/pam-root"

  if ! lintian --display-info --display-experimental --pedantic "$pam_deb" >"$work/pam-lintian" 2>&1 ||
    grep -v -e 'running with root privileges is not recommended' "$work/pam-lintian" | grep -q .; then
    cat "$work/pam-lintian" >&2
    fail "lintian reports tags for libpam-qor99"
  fi

  # The module exports PAM's two entry points and nothing else.
  module="$work/pam-root/lib/x86_64-linux-gnu/security/pam_qor99.so"
  exported="$(nm -D --defined-only "$module" | awk '{ print $3 }' | sort | tr '\n' ' ')"
  [[ "$exported" == "pam_sm_authenticate pam_sm_setcred " ]] ||
    fail "the module exports more than pam_sm_authenticate and pam_sm_setcred: $exported"

  # Its manual page renders without warnings and documents every setting.
  pam_page="$work/pam-root/usr/share/man/man8/pam_qor99.8.gz"
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$pam_page" >"$work/pam-man.txt" \
    2>"$work/pam-man.err" || fail "man -l pam_qor99.8 failed"
  if grep -q . "$work/pam-man.err"; then
    cat "$work/pam-man.err" >&2
    fail "man -l pam_qor99.8 warns"
  fi
  for heading in NAME SYNOPSIS DESCRIPTION SETTINGS FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$heading" "$work/pam-man.txt" || fail "pam_qor99(8) has no section $heading"
  done
  for setting in url ca_file server_addr server_id users timeout log_file config; do
    grep -qE "^ {7}$setting=" "$work/pam-man.txt" || fail "pam_qor99(8) does not document $setting="
  done
fi

if ((failures)); then
  echo "$failures check(s) failed; files in $work" >&2
  exit 1
fi
echo "package checks passed: $deb $pam_deb"
