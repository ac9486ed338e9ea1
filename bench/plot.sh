#!/usr/bin/env bash
# Draw compression ratio against throughput as a PNG with gnuplot: two panels,
# "Compressing" (encode MB/s) and "Extracting" (decode MB/s), one colour and
# marker per tool, every point labelled with its settings, and cp drawn as a
# vertical line (the I/O floor) instead of a point. bench/compare.sh --plot
# calls this with the figures of its table; it can also be run by hand.
#
# Usage: bench/plot.sh [--title TEXT] [--note TEXT] [--script FILE] DATA.tsv OUT.png
#
#   DATA.tsv   one line per setting: tool, settings (empty for the default),
#              ratio, encode MB/s, decode MB/s, separated by tabs. A first
#              line starting with "tool" is a header and skipped; a speed
#              that is not a positive number (e.g. "n/a") leaves the point out.
#              A tool named "cp" becomes the vertical line.
#   --title    first line of the title
#   --note     second, smaller line of the title
#   --script FILE  also save the gnuplot script to FILE
#
# The x axis is logarithmic and the same in both panels, as is the y axis.
# Labels are placed by a greedy search: right beside the point if there is
# room and no other point is as close, else further away with a thin grey
# line to the point, never on top of another label, line, point, the legend
# or the cp line. The search is repeated with the points taken in a few
# dozen orders (fixed seed, so the same data give the same picture) and the
# layout with the shortest lines is kept.
set -euo pipefail

die() { printf 'plot: error: %s\n' "$*" >&2; exit 1; }
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }

title=""
note=""
keep=""
args=()
while (($#)); do
    case $1 in
        --title) (($# >= 2)) || die "--title needs a value"; title=$2; shift ;;
        --note) (($# >= 2)) || die "--note needs a value"; note=$2; shift ;;
        --script) (($# >= 2)) || die "--script needs a value"; keep=$2; shift ;;
        -h|--help) usage; exit 0 ;;
        --) shift; args+=("$@"); break ;;
        -*) die "unknown option '$1' (see --help)" ;;
        *) args+=("$1") ;;
    esac
    shift
done
((${#args[@]} == 2)) || die "want DATA.tsv and OUT.png (see --help)"
data=${args[0]} out=${args[1]}
[[ -r $data ]] || die "cannot read $data"
command -v gnuplot >/dev/null 2>&1 || die "gnuplot not found (apt-get install gnuplot-nox)"

# pngcairo draws antialiased text; the libgd png terminal is the fallback
if gnuplot -e 'set terminal pngcairo' >/dev/null 2>&1; then term=pngcairo; else term=png; fi

script=$(awk -F'\t' -v term="$term" -v out="$out" -v title="$title" -v note="$note" '
function q(s) { gsub(/\\/, "\\\\", s); gsub(/"/, "\\\"", s); gsub(/\n/, "\\n", s); return "\"" s "\"" }
function lg(v) { return log(v) / log(10) }
# the largest value of the 1-2-5 series at or below v (up = 0), or the
# smallest at or above it (up = 1)
function nice(v, up,    e, m, i, c) {
    e = 10 ^ int(lg(v) >= 0 ? lg(v) : lg(v) - 1)
    split("1 2 5 10 20", m, " ")
    if (up) { for (i = 1; i <= 5; i++) if (m[i] * e >= v * 0.9999) return m[i] * e }
    for (i = 5; i >= 1; i--) if (m[i] * e <= v * 1.0001) return m[i] * e
    return e
}
# rough advance width of a label in pixels at font size fs (DejaVu Sans)
function textw(s,    i, ch, w) {
    w = 0
    for (i = 1; i <= length(s); i++) {
        ch = substr(s, i, 1)
        if (ch == " ") w += 0.32; else if (ch == "-") w += 0.37; else if (ch ~ /[()]/) w += 0.40
        else if (ch ~ /[il1.]/) w += 0.32; else if (ch ~ /[ftrj]/) w += 0.42; else if (ch ~ /[mwMW]/) w += 0.95
        else w += 0.66
    }
    return w * fs * PXPT + 2
}
function px(v) { return W * (L[p] + (lg(v) - lg(xmin)) / (lg(xmax) - lg(xmin)) * (R[p] - L[p])) }
function py(v) { return H * (B + (v - ymin) / (ymax - ymin) * (T - B)) }
# distance from the point (x, y) to the box
function boxdist(x1, y1, x2, y2, x, y,    dx, dy) {
    dx = x < x1 ? x1 - x : x > x2 ? x - x2 : 0
    dy = y < y1 ? y1 - y : y > y2 ? y - y2 : 0
    return sqrt(dx * dx + dy * dy)
}
function add_obst(x1, y1, x2, y2, marker) { nob++; ox1[nob] = x1; oy1[nob] = y1; ox2[nob] = x2; oy2[nob] = y2; ismark[nob] = marker }
function hits(x1, y1, x2, y2,    i) {
    if (x1 < W * L[p] + 3 || x2 > W * R[p] - 3 || y1 < H * B + 3 || y2 > H * T - 3) return 1
    for (i = 1; i <= nob; i++)
        if (x1 < ox2[i] + 2 && x2 > ox1[i] - 2 && y1 < oy2[i] + 2 && y2 > oy1[i] - 2) return 1
    return 0
}
# does the segment from (ax, ay) to (bx, by) cross a label, another leader
# line or the marker of another point, or (when strict) come near the centre
# of a marker that overlaps its own, where it would seem to start from that
# point? In a tight cluster strict may fail.
function seg_hits(ax, ay, bx, by, own, strict,    n, k, t, x, y, i, r, cx, cy) {
    n = int(sqrt((bx - ax) ^ 2 + (by - ay) ^ 2) / 2) + 1
    for (k = 1; k < n; k++) {
        t = k / n; x = ax + t * (bx - ax); y = ay + t * (by - ay)
        for (i = 1; i <= nob; i++) {
            if (ismark[i]) {
                if (i == own) continue
                # clear of the markers around and (when strict) of the middle
                # of those that overlap its own, unless they all but coincide
                cx = (ox1[i] + ox2[i]) / 2; cy = (oy1[i] + oy2[i]) / 2
                r = (cx - ax) ^ 2 + (cy - ay) ^ 2
                r = r >= (2 * MR) ^ 2 ? MR + 2 : strict && r >= (MR / 2) ^ 2 ? MR * 0.7 : 0
                if ((x - cx) ^ 2 + (y - cy) ^ 2 < r * r) return 1
                continue
            }
            if (x > ox1[i] && x < ox2[i] && y > oy1[i] && y < oy2[i]) return 1
        }
    }
    return 0
}
# Place every label of the panel (column col), the points taken in order[];
# lab[i, 1..4] is the box of the label of row i, lab[i, 5..6] where its leader
# line ends, lab[i, 7] 1 with a line, 0 without, -1 when no place was free.
# Returns the total cost of the layout.
function layout(col, h,    pass, oi, i, j, k, x, y, own, txt, w, best, bc, strict, side, dx, dy, gap, cx1, cy1, cx2, cy2, cost, nx, ny, d, lead, n, total, ux, uy, kx, ky, dot, bad) {
    total = 0
    delete placed
    # first every label that fits right beside its point, in data order,
    # then the others in the order given
    for (pass = 1; pass <= 2; pass++)
    for (oi = 1; oi <= no; oi++) {
        i = pass == 1 ? order0[oi] : order[oi]
        if (i in placed) continue
        x = px(val[i, col]); y = py(ratio[i]); own = mrow[i]
        txt = set[i] == "" ? "default" : set[i]
        w = textw(txt)
        best = -1
        # candidates: left or right of the point, or centred above or below,
        # at growing distances; take the cheapest free one
        for (strict = 1; strict >= 0 && best < 0; strict--)
        for (side = 0; side < 4; side++) {
            for (dx = 0; dx <= 6; dx++) {
                for (dy = -14; dy <= 14; dy++) {
                    if (pass == 1 && (dx != 0 || dy != 0)) continue
                    if (side < 2) {
                        gap = MR + 3 + dx * 14
                        cx1 = side == 0 ? x + gap : x - gap - w
                        cy1 = y + dy * h / 2 - h / 2
                        cost = dx * 14 + (dy < 0 ? -dy : dy) * h / 2 + side * 1
                    } else {
                        if (dx > 2) continue
                        cx1 = x - w / 2 + dx * (dy < 0 ? -1 : 1) * w / 2
                        cy1 = side == 2 ? y + MR + 2 + (dy < 0 ? -dy : dy) * h / 2 : y - MR - 2 - h - (dy < 0 ? -dy : dy) * h / 2
                        cost = 4 + (dy < 0 ? -dy : dy) * h / 2 + dx * w / 2
                    }
                    cx2 = cx1 + w; cy2 = cy1 + h
                    if (best >= 0 && cost >= bc) continue
                    if (hits(cx1, cy1, cx2, cy2)) continue
                    # the nearest point of the box, where a leader line would end
                    nx = x < cx1 ? cx1 : x > cx2 ? cx2 : x
                    ny = y < cy1 ? cy1 : y > cy2 ? cy2 : y
                    d = sqrt((nx - x) ^ 2 + (ny - y) ^ 2)
                    # a label needs a leader line unless it sits right beside,
                    # above or below its point with no other point about as close
                    lead = dx != 0 || dy != 0 || d > MR + 5
                    for (j = 1; j <= nm && !lead; j++)
                        if (j != own && boxdist(cx1, cy1, cx2, cy2, mx[j], my[j]) < d + 4) lead = 1
                    if (lead && pass == 1) continue
                    if (lead) {
                        # short lines are lost among the markers; long ones are hard to follow
                        if (d < MR + 14 || (strict && d > 100)) continue
                        cost += 12 + (d / 40) ^ 2 * 10
                        if (best >= 0 && cost >= bc) continue
                        if (seg_hits(x, y, nx, ny, mobs[own], strict)) continue
                        # nor run along the line of a point close by, where the
                        # two would look like one line through both points
                        ux = (nx - x) / d; uy = (ny - y) / d
                        for (j = 1; j <= no && !bad; j++) {
                            k = order0[j]
                            if (!(k in placed) || lab[k, 7] <= 0) continue
                            kx = mx[mrow[k]] - x; ky = my[mrow[k]] - y
                            if (kx * kx + ky * ky > (5 * MR) ^ 2) continue
                            dot = ux * lux[k] + uy * luy[k]
                            if ((dot > 0.9 || dot < -0.9) && (kx * uy - ky * ux < MR && ky * ux - kx * uy < MR)) bad = 1
                        }
                        if (bad) { bad = 0; continue }
                    }
                    best = 1; bc = cost + (strict ? 0 : 50)
                    lab[i, 1] = cx1; lab[i, 2] = cy1; lab[i, 3] = cx2; lab[i, 4] = cy2; lab[i, 5] = nx; lab[i, 6] = ny; lab[i, 7] = lead
                }
            }
        }
        if (best < 0 && pass == 1) continue
        placed[i] = 1
        if (best < 0) {
            total += 10000
            lab[i, 1] = x + MR + 3; lab[i, 2] = y - h / 2; lab[i, 3] = lab[i, 1] + w; lab[i, 4] = lab[i, 2] + h; lab[i, 7] = -1
        } else total += bc
        add_obst(lab[i, 1], lab[i, 2], lab[i, 3], lab[i, 4])
        if (lab[i, 7] > 0) {
            # keep other labels and lines off the line
            nx = lab[i, 5]; ny = lab[i, 6]
            d = sqrt((nx - x) ^ 2 + (ny - y) ^ 2); lux[i] = (nx - x) / d; luy[i] = (ny - y) / d
            n = int(d / 3) + 1
            for (j = 1; j < n; j++) add_obst(x + (nx - x) * j / n - 2, y + (ny - y) * j / n - 2, x + (nx - x) * j / n + 2, y + (ny - y) * j / n + 2)
        }
    }
    return total
}
# one panel: column col of the data (4 encode, 5 decode)
function panel(col, name,    i, j, k, x, y, h, d, txt, cpx, kx, ky, trial, tc, bestcost, bnx, bny) {
    print "unset label; unset arrow; unset object"
    printf "set lmargin at screen %.5f; set rmargin at screen %.5f\n", L[p], R[p]
    printf "set tmargin at screen %.5f; set bmargin at screen %.5f\n", T, B
    printf "set title %s font \",13\"\n", q(name)
    # the figure title, drawn with the first panel
    if (p == 0) {
        printf "set label %s at screen 0.5, %.5f center font \",15\"\n", q(title), 1 - 22 / H
        printf "set label %s at screen 0.5, %.5f center font \",11\" tc rgb \"#404040\"\n", q(note), 1 - 46 / H
    }
    print (p == 0 ? "set ylabel \"compressed size / WAV size  (lower is better)\" font \",11\"" : "unset ylabel")
    print (p == 0 ? "set key at graph 0.02, graph 0.98 left top box opaque samplen 2 spacing 1.3 font \",11\"" : "unset key")
    nob = 0
    # the legend in the left panel (4 lines at most)
    if (p == 0) { kx = W * L[p] + 0.02 * W * (R[p] - L[p]); ky = H * T - 0.02 * H * (T - B); add_obst(kx - 4, ky - 4 - ntools * 1.3 * 11 * PXPT * 1.25, kx + 175, ky + 4) }
    # the points first, so no label covers a marker
    nm = 0
    for (i = 1; i <= nr; i++) {
        if (tool[i] == "cp" || !(val[i, col] > 0)) continue
        nm++; mx[nm] = px(val[i, col]); my[nm] = py(ratio[i]); mrow[i] = nm
        add_obst(px(val[i, col]) - MR, py(ratio[i]) - MR, px(val[i, col]) + MR, py(ratio[i]) + MR, 1)
        mobs[nm] = nob
    }
    if (cp_row && val[cp_row, col] > 0) {
        cpx = px(val[cp_row, col])
        printf "set arrow from %.6g, graph 0 to %.6g, graph 1 nohead lc rgb %s lw 2 dt 2 back\n", val[cp_row, col], val[cp_row, col], q(col_cp)
        txt = "cp: " vtxt[cp_row, col] " MB/s (I/O floor)"
        printf "set label %s at %.6g, graph 0.985 right rotate by 90 offset -1.6, 0 tc rgb %s font \",10\"\n", q(txt), val[cp_row, col], q(col_cp)
        add_obst(cpx - 3, H * B, cpx + 3, H * T)
        add_obst(cpx - 30, H * T - 0.015 * H * (T - B) - textw(txt), cpx, H * T)
    }
    h = fs * PXPT * 1.35
    # lay the labels out in several orders and keep the cheapest layout
    no = 0
    for (i = 1; i <= nr; i++) if (tool[i] != "cp" && val[i, col] > 0) order0[++no] = i
    nob0 = nob
    srand(1)
    bestcost = -1
    for (trial = 1; trial <= 24; trial++) {
        for (j = 1; j <= no; j++) order[j] = order0[j]
        if (trial == 2) for (j = 1; j <= no; j++) order[j] = order0[no + 1 - j]
        if (trial > 2) for (j = no; j > 1; j--) { k = int(rand() * j) + 1; t = order[j]; order[j] = order[k]; order[k] = t }
        nob = nob0
        tc = layout(col, h)
        if (bestcost < 0 || tc < bestcost) {
            bestcost = tc
            for (j = 1; j <= no; j++) { i = order0[j]; for (k = 1; k <= 7; k++) keep[i, k] = lab[i, k] }
        }
    }
    for (j = 1; j <= no; j++) {
        i = order0[j]
        x = px(val[i, col]); y = py(ratio[i])
        txt = set[i] == "" ? "default" : set[i]
        if (keep[i, 7] < 0) printf "plot: warning: no free place for the label %s\n", txt > "/dev/stderr"
        printf "set label %s at screen %.5f, %.5f left tc rgb %s font \",%d\" front\n", q(txt), keep[i, 1] / W, (keep[i, 2] + keep[i, 4]) / 2 / H, q(colr[tool[i]]), fs
        if (keep[i, 7] > 0) {
            # the line starts at the edge of the marker
            bnx = keep[i, 5]; bny = keep[i, 6]
            d = sqrt((bnx - x) ^ 2 + (bny - y) ^ 2)
            printf "set arrow from screen %.5f, %.5f to screen %.5f, %.5f nohead lc rgb \"#808080\" lw 1 back\n", (x + (bnx - x) * (MR - 2) / d) / W, (y + (bny - y) * (MR - 2) / d) / H, bnx / W, bny / H
        }
    }
    plotcmd = "plot"
    sep = " "
    for (t = 1; t <= ntools; t++) {
        if (tname[t] == "cp") { plotcmd = plotcmd sep "NaN with lines lc rgb " q(col_cp) " lw 2 dt 2 title \"cp (I/O floor)\""; sep = ", " ; continue }
        plotcmd = plotcmd sep "$" "d_" t " using " (col - 2) ":1 with points pt " ptype[tname[t]] " ps 1.2 lw 1.5 lc rgb " q(colr[tname[t]]) " title " q(tname[t])
        sep = ", "
    }
    print plotcmd
}
NR == 1 && $1 == "tool" { next }
NF >= 5 {
    nr++; tool[nr] = $1; set[nr] = $2; ratio[nr] = $3 + 0; rtxt[nr] = $3
    # val: the speed as a number, 0 when missing; txt: as written in DATA
    for (c = 4; c <= 5; c++) { vtxt[nr, c] = $c; val[nr, c] = $c ~ /^[0-9]*[.]?[0-9]+([eE][-+]?[0-9]+)?$/ ? $c + 0 : 0 }
    if (!($1 in tidx)) { ntools++; tidx[$1] = ntools; tname[ntools] = $1 }
    if ($1 == "cp") { cp_row = nr; next }
    if (ratio[nr] < ymin_d || !ymin_set) ymin_d = ratio[nr]
    if (ratio[nr] > ymax_d || !ymin_set) ymax_d = ratio[nr]
    ymin_set = 1
}
END {
    if (nr == 0) { print "plot: error: no data" > "/dev/stderr"; exit 1 }
    W = 1600; H = 800; PXPT = 1.25; fs = 10; MR = 7
    B = 80 / H; T = 1 - 104 / H
    L[0] = 90 / W; R[0] = 0.5 - 16 / W; L[1] = 0.5 + 56 / W; R[1] = 1 - 18 / W
    colr["tolvo"] = "#c0392b"; colr["flac"] = "#1f5fa8"; colr["wavpack"] = "#1e8449"; col_cp = "#707070"
    ptype["tolvo"] = 6; ptype["flac"] = 4; ptype["wavpack"] = 8
    split("#8e44ad #d68910 #17a589 #34495e", extra, " "); split("10 12 14 2", extrapt, " ")
    for (t = 1; t <= ntools; t++) if (!(tname[t] in colr)) { colr[tname[t]] = extra[(t - 1) % 4 + 1]; ptype[tname[t]] = extrapt[(t - 1) % 4 + 1] }
    # common axes for both panels
    first = 1
    for (i = 1; i <= nr; i++) for (c = 4; c <= 5; c++) if (val[i, c] > 0) {
        if (first || val[i, c] < xlo) xlo = val[i, c]
        if (first || val[i, c] > xhi) xhi = val[i, c]
        first = 0
    }
    if (first) { print "plot: error: no positive speed in the data" > "/dev/stderr"; exit 1 }
    xmin = nice(xlo / 1.3, 0); xmax = nice(xhi * 1.5, 1)
    # gnuplot leaves out a tick that falls exactly on the end of a log axis
    xticks = xt(); xmin /= 1.003; xmax *= 1.003
    if (!ymin_set) { ymin_d = 0.5; ymax_d = 1 }
    ymin = int((ymin_d - 0.02) / 0.05) * 0.05; ymax = (int((ymax_d + 0.03) / 0.05) + 1) * 0.05
    if (ymax > 1.05) ymax = 1.05
    if (ymin < 0) ymin = 0
    printf "set terminal %s size %d,%d font \"DejaVu Sans,11\" noenhanced background rgb \"white\"\n", term, W, H
    printf "set output %s\n", q(out)
    print "set encoding utf8"
    print "set logscale x 10"
    printf "set xrange [%.6g:%.6g]\n", xmin, xmax
    printf "set yrange [%.2f:%.2f]\n", ymin, ymax
    print "set xtics (" xticks ") font \",10\""
    print "set mxtics 10"
    print "set ytics 0.05 format \"%.2f\" font \",10\""
    print "set mytics 5"
    print "set grid xtics ytics mxtics mytics lc rgb \"#e6e6e6\" lw 1, lc rgb \"#f3f3f3\" lw 1"
    print "set border 3 lc rgb \"#404040\""
    print "set tics nomirror out"
    print "set xlabel \"throughput, MB of WAV per second  (log scale; higher is better)\" font \",11\""
    # one data block per tool: ratio, encode MB/s, decode MB/s
    for (t = 1; t <= ntools; t++) {
        if (tname[t] == "cp") continue
        print "$d_" t " << EOD"
        for (i = 1; i <= nr; i++) if (tool[i] == tname[t]) printf "%s\t%s\t%s\n", rtxt[i], (val[i, 4] > 0 ? vtxt[i, 4] : "NaN"), (val[i, 5] > 0 ? vtxt[i, 5] : "NaN")
        print "EOD"
    }
    print "set multiplot"
    p = 0; panel(4, "Compressing  (encode)")
    p = 1; panel(5, "Extracting  (decode)")
    print "unset multiplot"
}
# the 1-2-5 ticks inside the x range
function xt(    e, i, m, s, v, sep) {
    split("1 2 5", m, " "); s = ""; sep = ""
    for (e = 10 ^ int(lg(xmin) - 1); e <= xmax; e *= 10)
        for (i = 1; i <= 3; i++) { v = m[i] * e; if (v >= xmin * 0.999 && v <= xmax * 1.001) { s = s sep "\"" v "\" " v; sep = ", " } }
    return s
}' "$data") || exit 1

if [[ -n $keep ]]; then printf '%s\n' "$script" >"$keep" || die "cannot write $keep"; fi
printf '%s\n' "$script" | gnuplot || die "gnuplot failed to draw $out"
