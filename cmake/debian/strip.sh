#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Strip as Debian's packaging does for shared objects and programs: symbols not needed for
# linking, and the compilers' version notes in .comment and .note.
exec strip --remove-section=.comment --remove-section=.note --strip-unneeded "$@"
