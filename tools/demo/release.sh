#!/usr/bin/env bash
# Writes a release folder as the maker keeps it, for the demo's packages: a module header for
# 32-bit ARM (the device's kind; the demo never loads it), "plugin-meta.xml", a skin and a note.
#   release.sh FOLDER DIRECTORY MODULE UID VERSION
set -euo pipefail
folder=$1 directory=$2 module=$3 uid=$4 version=$5
mkdir -p "$folder/Plugin Skins"
# ELF, 32-bit, little-endian, version 1; a shared object (3) for ARM (40).
{ printf '\177ELF\001\001\001'; head -c 9 /dev/zero; printf '\003\000\050'; head -c 45 /dev/zero; } >"$folder/$module"
printf '<PLUGIN file="%%payload-path%%/%s/%s" uid="%s" version="%s" name="%s" manufacturer="KVO" category="Synth" isInstrument="true" numOutputs="2"/>\n' \
	"$directory" "$module" "$uid" "$version" "${directory#KVO - VST - }" >"$folder/plugin-meta.xml"
printf '{}\n' >"$folder/Plugin Skins/TUI.json"
printf '%s %s\n' "${directory#KVO - VST - }" "$version" >"$folder/readme.txt"
