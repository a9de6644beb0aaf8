# Qt's id-based translations of a Qt application: one .ts file per language (edited in Qt
# Linguist), checked against the ids the sources use, compiled by lrelease and embedded with
# Qt's own translations of those languages as resources under ":/i18n", so that a bundle finds
# them wherever it is installed.

find_program(TALLYGUARD_LRELEASE NAMES lrelease lrelease-qt6
  HINTS ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_LIBEXECS} ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}
        /usr/lib/qt6/bin
  REQUIRED)
set(TALLYGUARD_CHECK_TRANSLATIONS ${CMAKE_CURRENT_LIST_DIR}/check-translations.cmake)

# Qt's own translations: the texts of its standard buttons, dialogs and context menus.
find_path(TALLYGUARD_QT_TRANSLATIONS qtbase_de.qm
  HINTS ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_TRANSLATIONS} /usr/share/qt6/translations
  REQUIRED)

# tallyguard_add_translations(TARGET NAME SOURCES ... TS_FILES ...): the .ts files are named
# NAME_<language>.ts; the build fails when one of them lacks a finished translation of an id
# that qtTrId or QT_TRID_NOOP uses in SOURCES.
function(tallyguard_add_translations target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;TS_FILES;QT_LANGUAGES" ${ARGN})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_translations.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DSOURCES=${ARG_SOURCES}" "-DTS_FILES=${ARG_TS_FILES}"
            -P ${TALLYGUARD_CHECK_TRANSLATIONS}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${ARG_SOURCES} ${ARG_TS_FILES} ${TALLYGUARD_CHECK_TRANSLATIONS}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    COMMENT "Checking that every language of ${name} has every text id"
    VERBATIM)
  set(qm_files)
  foreach(ts IN LISTS ARG_TS_FILES)
    get_filename_component(base ${ts} NAME_WE)
    set(qm ${CMAKE_CURRENT_BINARY_DIR}/i18n/${base}.qm)
    add_custom_command(
      OUTPUT ${qm}
      COMMAND ${TALLYGUARD_LRELEASE} -silent -idbased ${CMAKE_CURRENT_SOURCE_DIR}/${ts} -qm ${qm}
      DEPENDS ${ts} ${stamp}
      COMMENT "Compiling ${ts}"
      VERBATIM)
    list(APPEND qm_files ${qm})
  endforeach()
  foreach(language IN LISTS ARG_QT_LANGUAGES)
    set(qm ${CMAKE_CURRENT_BINARY_DIR}/i18n/qtbase_${language}.qm)
    configure_file(${TALLYGUARD_QT_TRANSLATIONS}/qtbase_${language}.qm ${qm} COPYONLY)
    list(APPEND qm_files ${qm})
  endforeach()
  qt_add_resources(${target} ${name}_translations
    PREFIX /i18n
    BASE ${CMAKE_CURRENT_BINARY_DIR}/i18n
    FILES ${qm_files})
endfunction()
