#!/usr/bin/env bash
# Makes kovra-print-agent_VERSION-1_ARCH.deb from a build folder: the files its install rules put
# under /usr, staged in a folder of the build, the program stripped as Debian strips it, the
# Depends computed from the program by dpkg-shlibdeps, and the archive made by dpkg-deb with root
# as the owner of every file. The build runs it for the `deb` target (packaging/CMakeLists.txt).
#
#   build-deb.sh BUILD_DIR SOURCE_DIR DEB_ARCH VERSION STRIP DEV_KEY(0|1) OUT.deb
#
# The package has no maintainer scripts: nothing runs as root when it is installed or removed,
# and removing it leaves every user's settings alone.
set -euo pipefail
build=$1 source=$2 arch=$3 version=$4 strip=$5 dev_key=$6 out=$7
deb_version=$version-1

fail() { echo "build-deb.sh: $*" >&2; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || fail "$tool is missing (Debian package dpkg-dev)"
done

# The changelog goes into the package, and its newest entry has to be this version.
top=$(sed -n '1s/^kovra-print-agent (\([^)]*\)).*/\1/p' "$source/packaging/changelog")
[ "$top" = "$deb_version" ] ||
  fail "packaging/changelog starts with version ${top:-(none)}, but the package is $deb_version: add an entry for it"

stage=$build/deb/stage
rm -rf "$build/deb"
mkdir -p "$stage/DEBIAN"
DESTDIR=$stage "${CMAKE:-cmake}" --install "$build" --prefix /usr --component deb >/dev/null

# What dh_strip does: no symbols, no compiler notes.
"$strip" --remove-section=.comment --remove-section=.note --strip-unneeded "$stage/usr/bin/kovra-print-agent"

# dpkg-shlibdeps wants a source package around it; an empty control file is all it reads of one.
# For another architecture it looks up the libraries that package's architecture installed.
mkdir -p "$build/deb/shlibdeps/debian"
: >"$build/deb/shlibdeps/debian/control"
depends=$(cd "$build/deb/shlibdeps" &&
  DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -e"$stage/usr/bin/kovra-print-agent" 2>"$build/deb/shlibdeps.log" |
  sed -n 's/^shlibs:Depends=//p') || { cat "$build/deb/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed"; }
[ -n "$depends" ] || { cat "$build/deb/shlibdeps.log" >&2; fail "dpkg-shlibdeps found no libraries"; }

# Every file readable by all and written by root alone, the program executable.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/kovra-print-agent"

(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
size=$(du -sk --apparent-size "$stage/usr" | cut -f1)
sed -e "s/@DEB_VERSION@/$deb_version/" -e "s/@DEB_ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" "$source/packaging/control.in" >"$stage/DEBIAN/control"
if [ "$dev_key" = 1 ]; then
  cat >>"$stage/DEBIAN/control" <<'EOT'
 .
 This package is built with the development sealing key, which anyone can
 read in the agent's sources: the settings it seals are not secret. It is
 for tests and trials, not for shops.
EOT
fi
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

# Written beside and then renamed, so that a build stopped half way leaves no half a package.
rm -f "$out" "$out.partial"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out.partial" >/dev/null
mv "$out.partial" "$out"
