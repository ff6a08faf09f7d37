# Delay-import libraries for the Windows build. A DLL imported the usual way is mapped by the
# loader before the program's first instruction, searched for first in the program's own folder;
# through these libraries it is mapped at its first call instead, after main has limited the
# search to System32 (sys::LoadLibrariesFromSystemOnly). The DLLs that Windows keeps as known
# DLLs (kernel32, advapi32, msvcrt, ole32, shell32, ws2_32) always come from System32 and stay
# ordinary imports.
#
# quelmaris_delay_import(<name>...) makes, for each name, the interface target
# quelmaris_delay_<name>: a library made by dlltool from every function of mingw-w64's import
# library lib<name>.a, and the delay-load helper that goes with it.
find_program(QUELMARIS_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)

function(quelmaris_delay_import)
  set(out ${PROJECT_BINARY_DIR}/delay-import)
  file(MAKE_DIRECTORY ${out})
  foreach(name ${ARGN})
    find_library(QUELMARIS_IMPORT_${name} NAMES lib${name}.a REQUIRED NO_CACHE)
    execute_process(COMMAND ${CMAKE_NM} ${QUELMARIS_IMPORT_${name}}
                    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[ \t]I __imp_[A-Za-z0-9_@]+" imports "${symbols}")
    set(def "LIBRARY ${name}.dll\nEXPORTS\n")
    list(REMOVE_DUPLICATES imports)
    list(SORT imports)
    foreach(import ${imports})
      string(REGEX REPLACE "^[ \t]I __imp_" "" function "${import}")
      string(APPEND def "${function}\n")
    endforeach()
    file(WRITE ${out}/${name}.def "${def}")
    set(lib ${out}/lib${name}-delay.a)
    execute_process(COMMAND ${QUELMARIS_DLLTOOL} --input-def ${out}/${name}.def
                            --output-delaylib ${lib} --dllname ${name}.dll
                    COMMAND_ERROR_IS_FATAL ANY)
    add_library(quelmaris_delay_${name} INTERFACE)
    target_link_libraries(quelmaris_delay_${name} INTERFACE ${lib} delayimp)
  endforeach()
endfunction()
