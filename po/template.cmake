# Extracts the messages of the sources named in po/POTFILES.
#   MODE=update: rewrites po/dastrel.pot when its messages changed and
#                merges them into every translation;
#   MODE=check:  fails when po/dastrel.pot is not what the sources give.
# Also needs XGETTEXT, MSGMERGE (update), SOURCE_DIR, WORK_DIR, VERSION
# and BUG_ADDRESS.
set(template "${SOURCE_DIR}/po/dastrel.pot")

# A shipped source with messages that po/POTFILES forgets would drop its
# messages from the template without a trace.
file(STRINGS "${SOURCE_DIR}/po/POTFILES" listed)
file(GLOB sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*/*.cc")
foreach(source IN LISTS sources)
    if(source MATCHES "_test\\.cc$|_testing\\.cc$|^(bench|fuzz)/")
        continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" marked REGEX "[^A-Za-z0-9_]N?_\\(\"")
    list(FIND listed "${source}" at)
    if(marked AND at EQUAL -1)
        message(FATAL_ERROR "${source} has messages but is not in po/POTFILES")
    endif()
endforeach()
set(fresh "${WORK_DIR}/dastrel.pot")
execute_process(
    COMMAND "${XGETTEXT}" --language=C++ --from-code=UTF-8
        --keyword=_ --keyword=N_ --add-comments=TRANSLATORS:
        --add-location=file --package-name=dastrel
        "--package-version=${VERSION}" "--msgid-bugs-address=${BUG_ADDRESS}"
        "--copyright-holder=the Ombrel dastrel developers"
        "--directory=${SOURCE_DIR}" "--files-from=${SOURCE_DIR}/po/POTFILES"
        --output=${fresh}
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "xgettext failed")
endif()

# The creation date changes on every run; it alone does not make the
# template stale.
function(read_without_date path out)
    file(READ "${path}" text)
    string(REGEX REPLACE "\"POT-Creation-Date: [^\n]*\n" "" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()
set(committed "")
if(EXISTS "${template}")
    read_without_date("${template}" committed)
endif()
read_without_date("${fresh}" extracted)
if(committed STREQUAL extracted)
    set(stale FALSE)
else()
    set(stale TRUE)
endif()

if(MODE STREQUAL "check")
    if(stale)
        message(FATAL_ERROR "po/dastrel.pot is stale: run "
            "`cmake --build --preset release --target update-po` "
            "and commit po/")
    endif()
    return()
endif()
if(stale)
    file(COPY_FILE "${fresh}" "${template}")
    message(STATUS "po/dastrel.pot updated")
endif()
file(GLOB translations "${SOURCE_DIR}/po/*.po")
foreach(po IN LISTS translations)
    execute_process(
        COMMAND "${MSGMERGE}" --quiet --update --backup=none
            --add-location=file "${po}" "${template}"
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "msgmerge failed on ${po}")
    endif()
endforeach()
