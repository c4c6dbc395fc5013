#!/bin/sh
# Builds the Debian package from a finished build tree, looks into it, unpacks
# it into a scratch root and runs and validates what it installed there; and
# checks that `cmake --install` with DESTDIR and a prefix installs the same
# files. Nothing is installed on the machine; the scratch folder goes away on
# every path.
#   test-package.sh BUILD_DIR VERSION
set -eu

build=$(cd "$1" && pwd)
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 \
	|| { cat "$scratch/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$scratch"/out/quorvik_*.deb)
[ "$(basename "$deb")" = "quorvik_${version}_$(dpkg --print-architecture).deb" ] || fail "package file name $deb"

# The control fields.
[ "$(dpkg-deb -f "$deb" Package)" = quorvik ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# From the linked libraries (dpkg-shlibdeps) and the plugins, texts and font
# loaded at run time.
for package in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6dbus6 libqt6pdf6 libqt6pdfwidgets6 \
	libqt6multimedia6 libqt6multimediawidgets6 libudev1 libblkid1 \
	libqt6svg6 qt6-image-formats-plugins qt6-translations-l10n fonts-noto-cjk adwaita-icon-theme; do
	echo "$depends" | tr ',|' '\n\n' | sed 's/^ *//; s/ .*//' | grep -qx "$package" || fail "Depends lacks $package"
done
# Every dependency, with its version, is met by what is installed here: the
# line names real packages that apt can bring on a fresh system.
printf 'Source: quorvik\n' >"$scratch/control"
dpkg-checkbuilddeps -d "$depends" "$scratch/control" || fail "dependencies not met"

# The files: what a desktop needs, and nothing else (no headers, no static
# libraries, no tests).
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./|/|' | sort >"$scratch/deb-files"
{
	echo /usr/bin/quorvik
	echo /usr/share/applications/quorvik.desktop
	echo /usr/share/doc/quorvik/copyright
	for size in 16 22 24 32 48 64 128 256 512; do
		echo "/usr/share/icons/hicolor/${size}x${size}/apps/quorvik.png"
	done
	echo /usr/share/icons/hicolor/scalable/apps/quorvik.svg
	echo /usr/share/man/man1/quorvik.1.gz
	echo /usr/share/metainfo/org.quorvik.Quorvik.metainfo.xml
} | sort >"$scratch/expected-files"
diff -u "$scratch/expected-files" "$scratch/deb-files" || fail "package contents"

# Installed into a scratch root, the program runs from its /usr/bin.
root=$scratch/root
dpkg -x "$deb" "$root"
program=$root/usr/bin/quorvik
! readelf -d "$program" | grep -Eq 'R(UN)?PATH' || fail "the program keeps a search path of the build"
[ "$(QT_QPA_PLATFORM=offscreen "$program" --version)" = "quorvik $version" ] || fail "--version"
QT_QPA_PLATFORM=offscreen "$program" --help >"$scratch/help" || fail "--help exit code"
grep -q '^사용법: quorvik' "$scratch/help" || fail "--help text"

# The desktop entry and the metainfo pass their validators and point at what
# the package installs.
desktop=$root/usr/share/applications/quorvik.desktop
desktop-file-validate "$desktop" || fail "desktop entry"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/usr/bin/$exec_name" ] || fail "Exec=$exec_name is not installed"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "Icon=$icon is not installed"
metainfo=$root/usr/share/metainfo/org.quorvik.Quorvik.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "metainfo"
grep -q '<launchable type="desktop-id">quorvik.desktop</launchable>' "$metainfo" || fail "metainfo launchable"

# Each PNG is as large as the folder it sits in (width and height in IHDR).
for size in 16 22 24 32 48 64 128 256 512; do
	png=$root/usr/share/icons/hicolor/${size}x${size}/apps/quorvik.png
	dimensions=$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }')
	[ "$dimensions" = "${size}x${size}" ] || fail "$png is $dimensions"
done

# The manual page renders without a warning.
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/quorvik.1.gz" \
	>"$scratch/man.txt" 2>"$scratch/man.err" || fail "man"
[ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; fail "man page warnings"; }
grep -q -- '--recover' "$scratch/man.txt" || fail "man page text"

# `make install` with DESTDIR and PREFIX installs the same files.
DESTDIR=$scratch/destdir cmake --install "$build" --prefix /opt/quorvik >/dev/null
(cd "$scratch/destdir/opt/quorvik" && find . ! -type d | sed 's|^\.|/usr|' | sort) >"$scratch/install-files"
diff -u "$scratch/expected-files" "$scratch/install-files" || fail "installed files differ from the package"

echo "package ok: $(basename "$deb")"
