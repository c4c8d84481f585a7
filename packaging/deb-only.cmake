# SPDX-License-Identifier: MIT
# Run by cpack alone (CPACK_INSTALL_SCRIPTS) while it stages the .deb, for what
# only belongs in the Debian package, not in a plain `cmake --install`. Lintian
# reads overrides from this one place, whatever the package's prefix; the
# staging directory comes in as DESTDIR, which file(INSTALL) adds.
file(INSTALL ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
     DESTINATION /usr/share/lintian/overrides
     RENAME quenmoor-demo)
