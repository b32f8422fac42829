#!/bin/sh
# Builds the tap bundle QuillaryTap.driver into the folder given as argument (default:
# tools/tap/QuillaryTap.driver): Contents/Info.plist, the executable Contents/MacOS/QuillaryTap
# and the PipeWire fragment Contents/Resources/quillary-tap.conf. The bundle is built beside its
# place and moved in at the end, so a reader never sees half a bundle.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dest=${1:-$here/QuillaryTap.driver}
case $(basename "$dest") in
  QuillaryTap.driver) ;;
  *) echo "build.sh: the bundle must be named QuillaryTap.driver (got $dest)" >&2; exit 2 ;;
esac
parent=$(dirname "$dest")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.QuillaryTap.driver.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Contents/MacOS" "$work/Contents/Resources"
cp "$here/Info.plist" "$work/Contents/Info.plist"
cp "$here/quillary-tap.conf" "$work/Contents/Resources/quillary-tap.conf"
cp "$here/QuillaryTap" "$work/Contents/MacOS/QuillaryTap"
chmod 755 "$work/Contents/MacOS/QuillaryTap"
chmod 644 "$work/Contents/Info.plist" "$work/Contents/Resources/quillary-tap.conf"
chmod 755 "$work" "$work/Contents" "$work/Contents/MacOS" "$work/Contents/Resources"
rm -rf "$dest"
mv "$work" "$dest"
trap - EXIT
