# Checks the build setting UPDATER_APP_NAME. The name becomes file names (the package, the
# executable <name>.exe) and a C string literal, so only a plain name is taken: letters,
# digits, "_" and "-", with single dots between them, and none of the names Windows keeps
# for devices. Included by CMakeLists.txt; also runs on its own:
#   cmake -DUPDATER_APP_NAME=acme -P cmake/check-app-name.cmake
if(NOT UPDATER_APP_NAME MATCHES "^[A-Za-z0-9_-]+([.][A-Za-z0-9_-]+)*$")
  message(FATAL_ERROR "UPDATER_APP_NAME must be a plain file name (letters, digits, _ and -, "
                      "with single dots between them), not '${UPDATER_APP_NAME}'")
endif()
string(REGEX REPLACE "[.].*$" "" velmora_app_stem "${UPDATER_APP_NAME}")
string(TOUPPER "${velmora_app_stem}" velmora_app_stem)
if(velmora_app_stem MATCHES "^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])$")
  message(FATAL_ERROR "UPDATER_APP_NAME '${UPDATER_APP_NAME}' is a name Windows keeps for a device")
endif()
# Nor a name of the updater's own files and folders, which the run refuses as a package.
string(TOLOWER "${UPDATER_APP_NAME}" velmora_app_lower)
if(velmora_app_lower MATCHES "^(_internal|temp|temp_zip|posponer[.]update|test_permisos[.]txt|actualizacion[.](lock|log|log[.]1)|velmora_pull([.](exe|tmp|bak|update[.]bat|minisig))?|firma_instalada[.]minisig|grupo_actualizacion[.]txt|[.]velmora_backup|.*[.]parcial-descarga([.]registro)?)$")
  message(FATAL_ERROR "UPDATER_APP_NAME '${UPDATER_APP_NAME}' is the name of one of the updater's own files")
endif()
