# SPDX-License-Identifier: Apache-2.0
# The lower communication-channel module against loopback TCP and pseudo-terminals.
pc_add_test(commchan_test SOURCES commchan_test.cpp LIBS commchan pc_platform)
