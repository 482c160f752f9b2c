#!/usr/bin/env bash
# Draws the UI's picture assets with ImageMagick (Debian package imagemagick)
# into ui/assets/assets/graphics, each at twice its logical size so it stays
# sharp at scale 1.5. The output is committed; run this again after changing
# a drawing (on any machine with imagemagick and fonts-dejavu-core).
#   corvanta_logo.png                150 x 150  the product logo
#   private_cert.png                 25 x 25    certificate badge (a white shape, tinted by the screen)
#   tpm.png                          25 x 25    hardware root of trust badge
#   talclient_logo_deep_shadow.png   20 x 20    private-access badge on a server's flag
#   worldmap-extended-min.png        1600 x 800 the extended world map of the server pictures (not doubled:
#                                               the pictures are cut from it pixel for pixel)
#   map_marker_transperent.png       66 x 100   the location marker drawn on the map (scaled to 33 x 50)
#   countries/<code>.png             60 x 40    the flags of the server list
#   map/v2/x<x>y<y>.png              800 x 400  pre-drawn map pictures of a few server positions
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

# The extended world map: the world in the plate carree projection over the
# middle half of the picture (longitudes -180..180 across 400..1200, latitudes
# 90..-90 down 200..600), continued by a half world on either side and sea
# above and below, so a window of half the picture's size centred on any
# place stays inside it. A server at longitude L and latitude B has the
# position x = (L + 180) / 720, y = (90 - B) / 360 (its point lies a quarter
# of the width right of and a quarter of the height below W*x, H*y).
W=1600
H=800
sea='#E9F0F5'
land='#C5D3DE'
coast='#A9BCCB'
# Coarse coastlines as longitude,latitude pairs.
continents=(
  "-168,66 -156,71 -140,70 -125,70 -95,72 -80,73 -62,66 -64,60 -56,52 -66,45 -70,42 -76,35 -81,31 -80,25 -82,28 -84,30 -90,29 -97,27 -97,22 -92,19 -87,21 -88,16 -83,10 -79,9 -80,7 -86,12 -92,14 -105,20 -110,24 -112,30 -115,30 -117,33 -121,35 -124,40 -124,48 -130,55 -140,60 -150,60 -158,57 -165,60"
  "-73,78 -60,82 -30,83 -20,80 -20,72 -40,65 -44,60 -50,64 -55,70"
  "-80,8 -72,12 -62,11 -52,5 -50,0 -35,-5 -35,-9 -39,-15 -41,-22 -48,-26 -53,-34 -58,-38 -65,-42 -66,-47 -69,-52 -72,-54 -75,-50 -74,-42 -72,-30 -70,-18 -76,-14 -81,-5 -80,0 -77,4"
  "-9,43 -9,37 -6,36 0,38 3,43 8,44 12,44 16,38 18,40 13,46 20,42 23,37 26,40 29,41 36,36 35,32 34,28 43,13 52,16 57,20 56,26 50,30 57,25 62,25 66,25 72,21 77,8 80,10 80,16 87,22 92,22 94,16 98,16 100,13 103,1 104,10 106,10 109,12 108,21 117,23 122,30 121,37 118,39 122,40 126,38 129,35 130,42 141,48 140,54 135,55 143,59 156,57 156,51 163,60 178,62 180,68 170,70 160,70 140,72 113,74 100,78 80,73 68,70 60,70 50,68 40,66 33,70 25,71 15,68 5,62 5,58 10,58 12,56 8,57 8,54 4,52 2,51 -4,48 -1,46 -2,44"
  "-17,21 -17,15 -12,8 -8,4 -2,5 5,6 9,4 9,-1 13,-6 12,-17 15,-27 18,-34 22,-34 27,-33 33,-26 35,-22 40,-15 40,-10 39,-5 44,2 51,11 43,12 39,16 33,28 32,31 25,32 20,31 10,34 10,37 -1,36 -6,35 -10,30"
  "114,-22 114,-34 118,-35 124,-33 131,-31 138,-35 141,-38 146,-39 150,-37 153,-28 153,-25 146,-19 142,-11 141,-17 136,-12 130,-12 126,-14 122,-18"
  "-5,50 1,51 2,53 -2,56 -2,58 -5,58 -6,56 -5,55 -3,54 -5,52"
  "-10,52 -6,52 -6,55 -10,54"
  "130,31 135,34 140,35 142,40 141,45 144,44 141,41 139,38 137,37 132,35 130,33"
  "44,-25 47,-25 50,-15 49,-12 44,-17"
  "95,5 98,4 106,-6 104,-5"
  "109,2 117,7 119,5 116,-4 110,-3"
  "131,-1 141,-3 150,-10 142,-9 138,-8 132,-4"
  "172,-34 178,-38 175,-41 171,-46 167,-46 172,-40"
  "-24,65 -14,66 -14,64 -22,63"
  "-180,-66 -120,-72 -60,-64 -40,-78 0,-70 60,-67 120,-66 180,-66 180,-90 -180,-90"
)
polys=()
for shift in -360 0 360; do
  for c in "${continents[@]}"; do
    pts=$(echo "$c" | awk -v s="$shift" -v w="$W" -v h="$H" '{
      for (i = 1; i <= NF; i++) { split($i, p, ","); printf "%.1f,%.1f ", w / 4 + (p[1] + s + 180) * (w / 2) / 360, h / 4 + (90 - p[2]) * (h / 2) / 180 }
    }')
    polys+=(-draw "polygon $pts")
  done
done
$IM -size ${W}x${H} xc:"$sea" -fill "$land" -stroke "$coast" -strokewidth 1.5 "${polys[@]}" \
  -fill none -stroke '#D6E1EA' -strokewidth 1 -draw "line 0,400 1600,400" \
  "${strip[@]}" "$out/worldmap-extended-min.png"

# The location marker: a teal pennant on a navy pole planted at the place,
# which lies at (10, 50) of the 66 x 100 picture (5, 25 once drawn at 33 x 50),
# with a soft shadow round the foot; the edges are soft.
$IM -size 66x100 xc:none \
  \( -size 66x100 xc:none -fill '#00000060' -draw "ellipse 10,52 15,6 0,360" -blur 0x2 \) -composite \
  -fill "$navy" -stroke none -draw "roundrectangle 8,4 13,50 2,2" \
  -fill "$teal" -draw "polygon 13,6 60,19 13,33" \
  -fill "$navy" -draw "circle 10,50 10,43" -fill white -draw "circle 10,50 10,47" \
  -channel A -blur 0x0.6 +channel \
  "${strip[@]}" "$out/map_marker_transperent.png"

# Flags of the server list (simple forms of the countries' flags).
mkdir -p "$out/countries"
# flag CODE DRAWING...: countries/CODE.png
flag() { local code=$1; shift; $IM -size 60x40 "$@" "${strip[@]}" "$out/countries/$code.png"; }
flag de xc:'#FFCE00' -fill '#000000' -draw "rectangle 0,0 60,13" -fill '#DD0000' -draw "rectangle 0,13 60,26"
flag fr xc:white -fill '#0055A4' -draw "rectangle 0,0 19,40" -fill '#EF4135' -draw "rectangle 40,0 60,40"
flag it xc:white -fill '#009246' -draw "rectangle 0,0 19,40" -fill '#CE2B37' -draw "rectangle 40,0 60,40"
flag nl xc:white -fill '#AE1C28' -draw "rectangle 0,0 60,13" -fill '#21468B' -draw "rectangle 0,26 60,40"
flag in xc:white -fill '#FF9933' -draw "rectangle 0,0 60,13" -fill '#138808' -draw "rectangle 0,26 60,40" \
  -fill none -stroke '#000080' -strokewidth 1.5 -draw "circle 30,20 30,25"
flag jp xc:white -fill '#BC002D' -draw "circle 30,20 30,32"
flag sg xc:white -fill '#EE2536' -draw "rectangle 0,0 60,20"
stripes=()
for i in 0 2 4 6 8 10 12; do stripes+=(-draw "rectangle 0,$((i * 40 / 13)) 60,$(((i + 1) * 40 / 13))"); done
flag us xc:white -fill '#B22234' "${stripes[@]}" -fill '#3C3B6E' -draw "rectangle 0,0 26,21"
flag gb xc:'#012169' -stroke white -strokewidth 8 -draw "line 0,0 60,40" -draw "line 0,40 60,0" \
  -stroke '#C8102E' -strokewidth 3 -draw "line 0,0 60,40" -draw "line 0,40 60,0" \
  -stroke none -fill white -draw "rectangle 24,0 36,40" -draw "rectangle 0,14 60,26" \
  -fill '#C8102E' -draw "rectangle 26,0 34,40" -draw "rectangle 0,16 60,24"

# Pre-drawn map pictures of a few places, cut as the UI cuts them: the window
# (W*x, H*y, W/2, H/2) with the marker, sampled to 33 x 50, at its centre
# less (5, 25). Positions of London, New York and Singapore.
mkdir -p "$out/map/v2"
for pos in "0.25 0.107" "0.147 0.137" "0.394 0.246"; do
  set -- $pos
  read -r px py cw ch mx my < <(awk -v x="$1" -v y="$2" -v w="$W" -v h="$H" 'function n(v) { return v < 0 ? -int(-v + 0.5) : int(v + 0.5) }
    BEGIN { px = n(w * x); py = n(h * y); cw = n(w / 2); ch = n(h / 2); print px, py, cw, ch, n(px + cw / 2) - 5, n(py + ch / 2) - 25 }')
  $IM "$out/worldmap-extended-min.png" \( "$out/map_marker_transperent.png" -sample 33x50! \) \
    -geometry +$mx+$my -composite -crop ${cw}x${ch}+$px+$py +repage "${strip[@]}" "$out/map/v2/x$1y$2.png"
done

for f in corvanta_logo private_cert tpm talclient_logo_deep_shadow worldmap-extended-min map_marker_transperent; do
  /usr/bin/identify -format "%f %wx%h\n" "$out/$f.png"
done
ls "$out/countries" "$out/map/v2"
