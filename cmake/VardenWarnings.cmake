# One warning set for every target of the project.
function(varden_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wshadow -Wformat=2 -Wimplicit-fallthrough>)
endfunction()
