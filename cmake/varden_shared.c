/*
 * The shared library has no code of its own: every object comes from the
 * static library, linked whole. CMake wants one source per library target.
 */
typedef int varden_shared_has_no_code_of_its_own;
