#!/usr/bin/env bash
# Draws the UI's picture assets with ImageMagick (Debian package imagemagick)
# into ui/assets/assets/graphics, each at twice its logical size so it stays
# sharp at scale 1.5. The output is committed; run this again after changing
# a drawing (on any machine with imagemagick and fonts-dejavu-core).
#   corvanta_logo.png                150 x 150  the product logo
#   private_cert.png                 25 x 25    certificate badge (a white shape, tinted by the screen)
#   tpm.png                          25 x 25    hardware root of trust badge
#   talclient_logo_deep_shadow.png   20 x 20    private-access badge on a server's flag
# Usage: tools/make_ui_assets.sh [OUTDIR]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/ui/assets/assets/graphics}
mkdir -p "$out"
IM=/usr/bin/convert
# No time stamps in the files, so a new run gives the same bytes.
strip=(-strip -define png:exclude-chunks=date,time)

teal='#68B8BF'
navy='#2F3946'
blue='#7D9DC9'

# arc CX CY R FROM TO: an open arc as short line segments (angles in degrees,
# clockwise from three o'clock); ImageMagick fills a path's arc, lines it does not.
arc() {
  awk -v cx="$1" -v cy="$2" -v r="$3" -v a="$4" -v b="$5" 'BEGIN {
    pi = atan2(0, -1); n = int((b - a) / 3) + 1
    for (i = 0; i < n; i++) {
      t0 = (a + (b - a) * i / n) * pi / 180; t1 = (a + (b - a) * (i + 1) / n) * pi / 180
      printf "line %.2f,%.2f %.2f,%.2f ", cx + r * cos(t0), cy + r * sin(t0), cx + r * cos(t1), cy + r * sin(t1)
    }
  }'
}

# The logo: a teal disc with a white ring open to the right (the C of the
# name) and three signal arcs leaving through the opening; 300 x 300 pixels.
$IM -size 300x300 xc:none \
  -fill "$teal" -stroke none -draw "circle 150,150 150,8" \
  -stroke white -strokewidth 26 -draw "$(arc 150 150 88 45 315)" \
  -fill white -stroke none -draw "circle 150,150 150,128" \
  -stroke "$navy" -strokewidth 10 -draw "$(arc 150 150 44 -38 38)" -draw "$(arc 150 150 66 -34 34)" \
  "${strip[@]}" "$out/corvanta_logo.png"

# Certificate badge: a white sheet with a cut corner, three text lines and
# a seal with two ribbons below, the lines cut out; the side
# menu tints it; 50 x 50 pixels.
$IM -size 50x50 xc:none \
  -fill white -stroke none -draw "polygon 8,3 32,3 42,13 42,38 8,38" \
  -draw "circle 25,40 25,31" -draw "rectangle 18,44 22,50" -draw "rectangle 28,44 32,50" \
  \( -size 50x50 xc:none -fill black \
     -draw "rectangle 14,12 28,14" -draw "rectangle 14,19 36,21" -draw "rectangle 14,26 36,28" \
     -draw "circle 25,40 25,36" \) \
  -compose DstOut -composite "${strip[@]}" "$out/private_cert.png"

# TPM badge: a chip (navy square with teal pins on four sides and a blue
# core); 50 x 50 pixels.
pins=""
for i in 0 1 2 3; do
  p=$((13 + i * 7))
  pins+=" -draw \"rectangle $p,3 $((p + 3)),11\" -draw \"rectangle $p,39 $((p + 3)),47\""
  pins+=" -draw \"rectangle 3,$p 11,$((p + 3))\" -draw \"rectangle 39,$p 47,$((p + 3))\""
done
eval "$IM -size 50x50 xc:none -fill '$teal' -stroke none $pins \
  -fill '$navy' -draw 'roundrectangle 10,10 40,40 4,4' \
  -fill '$blue' -draw 'roundrectangle 18,18 32,32 2,2' \
  ${strip[*]} '$out/tpm.png'"

# Private-access badge: the logo's disc and ring, small, with a soft dark
# shadow below it; 40 x 40 pixels.
$IM -size 40x40 xc:none \
  \( -size 40x40 xc:none -fill '#000000A0' -draw "circle 21,22 21,5" -blur 0x2 \) -composite \
  -fill "$teal" -stroke none -draw "circle 20,19 20,3" \
  -stroke white -strokewidth 4 -draw "$(arc 20 19 11 45 315)" \
  "${strip[@]}" "$out/talclient_logo_deep_shadow.png"

for f in corvanta_logo private_cert tpm talclient_logo_deep_shadow; do
  /usr/bin/identify -format "%f %wx%h\n" "$out/$f.png"
done
