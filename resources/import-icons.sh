#!/bin/sh
# Copy the third-party icons used by Brindlewick from the Oxygen icon theme
# (Debian package oxygen-icon-theme, LGPL-3+) into resources/icons/.
# Re-run after updating the theme package:  sh resources/import-icons.sh
# Set OXYGEN=/path/to/oxygen/base to use a theme tree elsewhere.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
src=${OXYGEN:-/usr/share/icons/oxygen/base}
dest="$here/icons"

if [ ! -d "$src" ]; then
    echo "import-icons.sh: Oxygen theme not found at $src" >&2
    echo "  (apt-get install oxygen-icon-theme, or set OXYGEN=...)" >&2
    exit 1
fi

# Lines: <destination under icons/>  <source under the theme base directory>
mapping='
16x16/acrobat.png                 16x16/mimetypes/application-pdf.png
16x16/application-exit-5.png      16x16/actions/application-exit.png
16x16/arrow-left.png              16x16/actions/arrow-left.png
16x16/arrow-right.png             16x16/actions/arrow-right.png
16x16/dialog-close-2.png          16x16/actions/dialog-close.png
16x16/dialog-no-2.png             16x16/actions/dialog-cancel.png
16x16/dialog-yes.png              16x16/actions/dialog-ok-apply.png
16x16/document-encrypt.png        16x16/actions/document-encrypt.png
16x16/document-print-5.png        16x16/actions/document-print.png
16x16/go-down-10.png              16x16/actions/go-down.png
16x16/go-down-search.png          16x16/actions/go-down-search.png
16x16/go-home-4.png               16x16/actions/go-home.png
16x16/go-next-7.png               16x16/actions/go-next.png
16x16/go-previous-7.png           16x16/actions/go-previous.png
16x16/go-up-10.png                16x16/actions/go-up.png
16x16/go-up-search.png            16x16/actions/go-up-search.png
16x16/help-about-3.png            16x16/actions/help-about.png
16x16/list-add-5.png              16x16/actions/list-add.png
16x16/list-remove-5.png           16x16/actions/list-remove.png
16x16/media-playback-start-3.png  16x16/actions/media-playback-start.png
16x16/media-playback-stop-3.png   16x16/actions/media-playback-stop.png
16x16/view-refresh-3.png          16x16/actions/view-refresh.png
16x16/zoom-in-3.png               16x16/actions/zoom-in.png
16x16/zoom-out-3.png              16x16/actions/zoom-out.png
64x64/thumbs-up-64x64.png         64x64/emotes/face-smile.png
64x64/thumbs-down-64x64.png       64x64/emotes/face-sad.png
'

status=0
echo "$mapping" | while read -r to from; do
    [ -n "$to" ] || continue
    if [ ! -f "$src/$from" ]; then
        echo "import-icons.sh: missing $src/$from" >&2
        exit 1
    fi
    mkdir -p "$dest/$(dirname "$to")"
    # -L: copy the file contents even if the theme ships a symlink
    cp -L "$src/$from" "$dest/$to"
    chmod 644 "$dest/$to"
    echo "$from -> icons/$to"
done || status=$?
exit $status
