#!/usr/bin/env bash
# What a user installs, checked with Debian's own tools. One mode a run:
#   check.sh desktop FILE            desktop-file-validate
#   check.sh appstream FILE          appstreamcli validate (no network)
#   check.sh man PAGE...             each page renders without a warning from man/groff, has
#                                    the sections a user looks for and names the other programs
#   check.sh options PAGE=PROGRAM... every option PROGRAM --help lists is described in PAGE
#   check.sh deb BUILD               cpack -G DEB in BUILD; the package holds what it must, its
#                                    unit runs a program of the package, and its lumarectix-record
#                                    records the test signal with each configuration it ships
#   check.sh lintian BUILD           lintian finds no error in the package "deb" built
# Exit 77 (skipped) when the tool is missing.
set -euo pipefail
mode=$1; shift

need() {
  command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed ($2)"; exit 77; }
}
package() {  # the .deb in BUILD/package
  local debs=("$1"/package/lumarectix_*.deb)
  [[ -f ${debs[0]} ]] || { echo "no package in $1/package: run the deb check first"; exit 1; }
  echo "${debs[0]}"
}

case $mode in
  desktop)
    need desktop-file-validate desktop-file-utils
    out=$(desktop-file-validate "$1" 2>&1) || true
    [[ -z $out ]] || { echo "$out"; exit 1; }
    echo "valid: $1" ;;
  appstream)
    need appstreamcli appstream
    appstreamcli validate --no-net --explain "$1" ;;
  man)
    need man man-db
    for page in "$@"; do
      warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 \
        >/dev/null) || { echo "$page does not render: $warnings"; exit 1; }
      [[ -z $warnings ]] || { echo "$page: $warnings"; exit 1; }
      # Every page says how the command ends and what it reads.
      for section in NAME SYNOPSIS OPTIONS "EXIT STATUS" FILES ENVIRONMENT "SEE ALSO"; do
        grep -q "^\.SH \"\?$section\"\?$" "$page" || { echo "$page has no $section"; exit 1; }
      done
      see_also=$(sed -n '/^\.SH "\?SEE ALSO"\?$/,/^\.SH/p' "$page" | sed 's/\\-/-/g')
      self=$(basename "$page" .1)
      for program in lumarectix lumarectix-record lumarectix-probe lumarectix-join \
                     lumarectix-verify lumarectix-export; do
        [[ $program == "$self" ]] && continue
        grep -qE "^\.BR $program \(1\)" <<<"$see_also" || { echo "$page: SEE ALSO lacks $program"; exit 1; }
      done
      echo "renders: $page"
    done ;;
  options)
    for pair in "$@"; do
      page=${pair%%=*} program=${pair#*=}
      help=$(QT_QPA_PLATFORM=offscreen "$program" --help 2>&1) || true
      options=$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u || true)
      [[ -n $options ]] || options=--help  # a usage line only: --help and --version, at least
      described=$(grep -oE -- '\\-\\-[a-z][a-z0-9\\-]*' "$page" | sed 's/\\//g' | sort -u)
      missing=$(comm -23 <(printf '%s\n' $options --help --version | sort -u) <(printf '%s\n' "$described"))
      [[ -z $missing ]] || { echo "$page does not describe $(tr '\n' ' ' <<<"$missing")"; exit 1; }
      echo "$page: describes all of $(wc -w <<<"$options") options of $(basename "$program") --help"
    done ;;
  deb)
    need cpack cmake
    need dpkg-shlibdeps dpkg-dev
    build=$1
    rm -rf "$build/package"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/package" >"$build/cpack.log" 2>&1 ||
      { cat "$build/cpack.log"; exit 1; }
    deb=$(package "$build")
    contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for f in ./usr/bin/lumarectix ./usr/bin/lumarectix-record ./usr/bin/lumarectix-probe \
             ./usr/bin/lumarectix-join ./usr/bin/lumarectix-verify ./usr/bin/lumarectix-export \
             ./usr/share/man/man1/lumarectix.1.gz ./usr/share/man/man1/lumarectix-record.1.gz \
             ./usr/share/man/man1/lumarectix-probe.1.gz ./usr/share/man/man1/lumarectix-join.1.gz \
             ./usr/share/man/man1/lumarectix-verify.1.gz ./usr/share/man/man1/lumarectix-export.1.gz \
             ./usr/share/applications/example.lumarectix.Recorder.desktop \
             ./usr/share/metainfo/example.lumarectix.Recorder.metainfo.xml \
             ./usr/share/doc/lumarectix/copyright ./usr/share/doc/lumarectix/changelog.gz \
             ./usr/share/doc/lumarectix/operations.md ./usr/share/doc/lumarectix/examples/card0.conf \
             ./usr/share/doc/lumarectix/examples/vivid0.conf ./etc/lumarectix/card0.conf \
             ./usr/lib/systemd/system/lumarectix-record@.service \
             ./usr/lib/sysusers.d/lumarectix.conf ./usr/lib/tmpfiles.d/lumarectix.conf; do
      grep -qxF "$f" <<<"$contents" || { echo "the package lacks $f"; exit 1; }
    done
    for size in 16 22 24 32 48 64 128 256; do
      f=./usr/share/icons/hicolor/${size}x$size/apps/lumarectix.png
      grep -qxF "$f" <<<"$contents" || { echo "the package lacks $f"; exit 1; }
    done
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libavformat libqt6widgets6 libasound2 qt6-qpa-plugins; do
      [[ $depends == *$lib* ]] || { echo "Depends lacks $lib: $depends"; exit 1; }
    done
    [[ $(dpkg-deb -I "$deb" conffiles) == /etc/lumarectix/card0.conf ]] ||
      { echo "the package's conffiles are not /etc/lumarectix/card0.conf"; exit 1; }
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
    dpkg-deb -x "$deb" "$root"
    # The unit runs the package's program on the package's configuration folder.
    unit=$root/usr/lib/systemd/system/lumarectix-record@.service
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    [[ $exec_start == "/usr/bin/lumarectix-record --config /etc/lumarectix/%i.conf" ]] ||
      { echo "the unit's ExecStart is $exec_start"; exit 1; }
    [[ -x $root${exec_start%% *} ]] || { echo "${exec_start%% *} is not in the package"; exit 1; }
    # The packaged (stripped) command records the test signal, reading each configuration the
    # package ships (the card and the folder replaced on the command line, metrics on a free port).
    for conf in etc/lumarectix/card0.conf usr/share/doc/lumarectix/examples/vivid0.conf; do
      rm -rf "$root/rec"
      LUMARECTIX_SETTINGS_DIR="$root/settings" "$root/usr/bin/lumarectix-record" \
        --config "$root/$conf" --driver "Test Signal" --folder "$root/rec" --file-length 2s \
        --for 4s --clock-speed 4 --metrics 127.0.0.1:0 >"$root/record.log" 2>&1 ||
        { echo "/$conf:"; cat "$root/record.log"; exit 1; }
      n=$(find "$root/rec" -name '*.wmv' | wc -l)
      ((n >= 2)) || { echo "with /$conf the packaged recorder wrote $n files"; cat "$root/record.log"; exit 1; }
    done
    echo "built $(basename "$deb"): $(wc -l <<<"$contents") entries, recorded $n files with each configuration" ;;
  lintian)
    need lintian lintian
    deb=$(package "$1")
    # Errors fail; warnings are shown.
    lintian --fail-on error --allow-root "$deb" ;;
  *)
    echo "unknown mode $mode"; exit 2 ;;
esac
