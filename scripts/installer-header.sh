#!/bin/sh
# @PRODUCT@ @VERSION@ for Linux (x86-64): a per-user installer that asks nothing.
#
#   sh THIS-FILE                 installs this version (or repairs it when it is the installed one)
#   sh THIS-FILE PROGRAM [PID]   the update road: waits for the running PROGRAM (process PID) to
#                                end, installs, starts the new version and keeps the previous one
#                                until the new one has started
#   sh THIS-FILE --uninstall     removes what the installer put in place; the data folder stays
#
# Layout: $XDG_DATA_HOME (else ~/.local/share) holds @NAME@/versions/<version>/ with the program
# and frpc, and @NAME@/current, a link to the installed version switched in one rename, so that
# @NAME@/current/@NAME@ is the stable path the menu entry and the start-at-sign-in entry start;
# the menu entry is applications/@IDENTIFIER@.desktop and the icons are in icons/hicolor/.
# The archive of the files follows the line "__ARCHIVE__" below, gzip-compressed tar.
set -u
umask 022
export LC_ALL=C

version='@VERSION@'
identifier='@IDENTIFIER@'
product='@PRODUCT@'
name='@NAME@'
payload_sha256='@PAYLOAD_SHA256@'
self=$0

say() { printf '%s\n' "$*" >&2; [ -n "${log:-}" ] && printf '%s\n' "$*" >>"$log" 2>/dev/null; return 0; }
die() { say "$*"; exit 1; }

absolute_or() { case ${1:-} in /*) printf '%s' "$1" ;; *) printf '%s' "$2" ;; esac; }

[ -n "${HOME:-}" ] || die "HOME is not set, so there is no home folder to install into."
data_home=$(absolute_or "${XDG_DATA_HOME:-}" "$HOME/.local/share")
config_home=$(absolute_or "${XDG_CONFIG_HOME:-}" "$HOME/.config")
root=$data_home/$name
versions=$root/versions
current=$root/current
launcher=$current/$name
desktop_file=$data_home/applications/$identifier.desktop
autostart_file=$config_home/autostart/$identifier.desktop
icon_sizes='32x32 128x128 128x128@2'
if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "${XDG_RUNTIME_DIR}" ] && case $XDG_RUNTIME_DIR in /*) true ;; *) false ;; esac; then
    instance_lock=$XDG_RUNTIME_DIR/$identifier.lock
else
    instance_lock=$data_home/$identifier/$identifier.lock
fi
log=

# -1, 0 or 1 as semantic version $1 sorts before, with or after $2 (build metadata ignored).
semver_compare() {
    awk -v a="$1" -v b="$2" '
    function digits(x, y) {
        sub(/^0+/, "", x); sub(/^0+/, "", y)
        if (length(x) != length(y)) return length(x) < length(y) ? -1 : 1
        return x "" < y "" ? -1 : (x "" > y "" ? 1 : 0)
    }
    function numeric(x) { return x ~ /^[0-9]+$/ }
    BEGIN {
        sub(/\+.*/, "", a); sub(/\+.*/, "", b)
        pa = ""; pb = ""
        if ((i = index(a, "-")) > 0) { pa = substr(a, i + 1); a = substr(a, 1, i - 1) }
        if ((i = index(b, "-")) > 0) { pb = substr(b, i + 1); b = substr(b, 1, i - 1) }
        split(a, x, "."); split(b, y, ".")
        for (k = 1; k <= 3; k++) if ((c = digits(x[k], y[k])) != 0) { print c; exit }
        if (pa == "" || pb == "") { print (pa == pb) ? 0 : (pa == "" ? 1 : -1); exit }
        na = split(pa, x, "."); nb = split(pb, y, ".")
        for (k = 1; k <= na && k <= nb; k++) {
            if (numeric(x[k]) && numeric(y[k])) c = digits(x[k], y[k])
            else if (numeric(x[k])) c = -1
            else if (numeric(y[k])) c = 1
            else c = x[k] "" < y[k] "" ? -1 : (x[k] "" > y[k] "" ? 1 : 0)
            if (c != 0) { print c; exit }
        }
        print (na < nb) ? -1 : (na > nb ? 1 : 0)
    }'
}

# The version the stable path leads to now; empty when none is installed.
installed_version() {
    target=$(readlink "$current" 2>/dev/null) || return 0
    case $target in versions/*) ;; *) return 0 ;; esac
    [ -x "$root/$target/$name" ] || return 0
    printf '%s' "${target#versions/}"
}

# Whether a running instance holds the single-instance lock.
instance_running() {
    [ -e "$instance_lock" ] || return 1
    ( exec 8<"$instance_lock" && ! flock -n 8 ) 2>/dev/null
}

# Whether process $1 runs (a zombie nobody reaped does not).
running_pid() {
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ -n "$state" ] && [ "$state" != Z ]
}

# Whether process $1 is still the program $2 (a zombie, a reused id or no process is not).
process_is() {
    exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
    [ "$exe" = "$2" ] || [ "$exe" = "$2 (deleted)" ]
}

# Waits for the program that started this installer to end.
wait_for_end() {
    program=$1 pid=${2:-}
    n=0
    while :; do
        if [ -n "$pid" ]; then
            process_is "$pid" "$program" || return 0
        else
            busy=
            for p in /proc/[0-9]*; do
                process_is "${p#/proc/}" "$program" && { busy=1; break; }
            done
            [ -z "$busy" ] && return 0
        fi
        n=$((n + 1))
        [ $n -ge 1200 ] && return 1
        sleep 0.1
    done
}

# Desktop-entry Exec quoting of one argument, as the program writes its own entries.
exec_arg() {
    case $1 in
        '' | *[!A-Za-z0-9_./+,:@=-]*)
            printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"`$]/\\&/g')" ;;
        *) printf '%s' "$1" ;;
    esac
}
desktop_string() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/%/%%/g'; }

# Writes stdin to $1 through a file beside it, so a reader never sees half of it.
write_file() {
    mkdir -p "$(dirname "$1")" && cat >"$1.tmp.$$" && chmod 644 "$1.tmp.$$" && mv -f "$1.tmp.$$" "$1"
}

# Points the stable path at versions/$1 in one rename.
switch_to() {
    ln -s "versions/$1" "$root/.current.$$" && mv -T "$root/.current.$$" "$current"
}

extract_into() {
    line=$(awk '/^__ARCHIVE__$/ { print NR + 1; exit }' "$self")
    [ -n "$line" ] || return 1
    sum=$(tail -n +"$line" "$self" | sha256sum | cut -d' ' -f1)
    [ "$sum" = "$payload_sha256" ] || { say "This installer file is damaged (its archive does not match its checksum)."; return 1; }
    tail -n +"$line" "$self" | gzip -dc | tar -x -C "$1" || return 1
    [ -x "$1/$name" ] && [ -x "$1/frpc" ]
}

same_tree() {
    for f in "$name" frpc icons/32x32.png icons/128x128.png icons/128x128@2x.png; do
        cmp -s "$1/$f" "$2/$f" || return 1
    done
}

install_menu_and_icons() {
    dir=$versions/$version/icons
    for size in $icon_sizes; do
        src=$dir/$size.png
        [ "$size" = 128x128@2 ] && src=$dir/128x128@2x.png
        write_file "$data_home/icons/hicolor/$size/apps/$identifier.png" <"$src" || return 1
    done
    exec_line=$(desktop_string "$(exec_arg "$launcher")")
    write_file "$desktop_file" <<EOF || return 1
[Desktop Entry]
Type=Application
Version=1.0
Name=$product
Comment=@DESCRIPTION@
Exec=$exec_line
Icon=$identifier
Terminal=false
Categories=Network;
StartupNotify=true
Actions=quit;

[Desktop Action quit]
Name=Quit
Exec=$exec_line --quit
EOF
    if [ -f "$autostart_file" ]; then
        write_file "$autostart_file" <<EOF || return 1
[Desktop Entry]
Type=Application
Version=1.0
Name=$product
Exec=$exec_line --hidden
Terminal=false
X-GNOME-Autostart-enabled=true
EOF
    fi
    command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data_home/applications" 2>/dev/null
    return 0
}

# Starts the stable path's program in a session of its own, without this installer's lock.
launch() { setsid "$launcher" </dev/null >/dev/null 2>&1 9>&- & }

# Starts it and answers once it holds the single-instance lock and still runs a moment later;
# fails when it ends first.
start_and_confirm() {
    launch
    started=$!
    n=0
    while running_pid "$started"; do
        if instance_running; then
            sleep 2
            running_pid "$started"
            return
        fi
        n=$((n + 1))
        [ $n -ge 600 ] && return 0
        sleep 0.1
    done
    return 1
}

remove_other_versions() {
    for d in "$versions"/* "$versions"/.staging.*; do
        [ -d "$d" ] || continue
        [ "$d" = "$versions/$version" ] && continue
        rm -rf "$d"
    done
}

uninstall() {
    if instance_running && [ -x "$launcher" ]; then
        "$launcher" --quit </dev/null >/dev/null 2>&1
        n=0
        while instance_running && [ $n -lt 600 ]; do n=$((n + 1)); sleep 0.1; done
    fi
    if [ -f "$autostart_file" ] && grep -qF "$root/" "$autostart_file"; then rm -f "$autostart_file"; fi
    rm -f "$desktop_file"
    for size in $icon_sizes; do rm -f "$data_home/icons/hicolor/$size/apps/$identifier.png"; done
    rm -rf "$root"
    command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data_home/applications" 2>/dev/null
    say "$product is removed. Its data folder ($data_home/$identifier) is left in place."
    exit 0
}

[ "${1:-}" = "--uninstall" ] && uninstall

program=${1:-}
pid=${2:-}
case $pid in *[!0-9]*) die "The process id \"$pid\" is not a number." ;; esac

# The updater's private copy of this file goes once the installer is done.
case $(dirname "$self") in
    */tovrin-kavel-connect-update-??????) [ -n "$program" ] && trap 'rm -rf "$(dirname "$self")"' EXIT ;;
esac

mkdir -p "$versions" || die "Cannot create $versions."
log=$root/install.log
: >"$log"
# One installer at a time.
exec 9>"$root/.installer.lock"
flock -w 600 9 || die "Another installer is still running."

if [ -n "$program" ]; then
    wait_for_end "$program" "$pid" || die "$product ($program) did not end, so nothing was changed."
fi

# Comes back to the version the stable path leads to; for the update road its program starts again.
give_up() {
    say "$1"
    [ -n "$program" ] && [ -x "$launcher" ] && launch
    exit 1
}

previous=$(installed_version)
if [ -n "$previous" ] && [ "$(semver_compare "$version" "$previous")" = -1 ]; then
    give_up "Version $previous is installed, which is newer than this installer's $version; nothing was changed."
fi

staging=$versions/.staging.$$
rm -rf "$staging"
mkdir -p "$staging" || give_up "Cannot create $staging."
if ! extract_into "$staging"; then
    rm -rf "$staging"
    give_up "The files of version $version could not be unpacked; nothing was changed."
fi

if [ -d "$versions/$version" ] && same_tree "$staging" "$versions/$version"; then
    rm -rf "$staging"
else
    if [ -e "$versions/$version" ]; then
        # A damaged copy of this version: the stable path leads to the fresh files while it goes.
        switch_to ".staging.$$" && rm -rf "$versions/$version" || give_up "Cannot replace $versions/$version."
    fi
    mv "$staging" "$versions/$version" || give_up "Cannot move the files of version $version into place."
fi
switch_to "$version" || give_up "Cannot switch $current to version $version."
install_menu_and_icons || say "The menu entry or the icons could not be written."

if [ -n "$program" ]; then
    if start_and_confirm; then
        remove_other_versions
        say "$product $version is installed and started."
        exit 0
    fi
    if [ -n "$previous" ] && [ "$previous" != "$version" ]; then
        switch_to "$previous"
        rm -rf "$versions/$version"
        install_menu_and_icons
        launch
    fi
    die "$product $version did not start; version ${previous:-none} is kept."
fi

# Installed by hand: a version still running keeps its folder (its frpc is there) until the next install.
instance_running || remove_other_versions
say "$product $version is installed: $launcher"
exit 0
