# The SQLite of the project: the 3.52.0 amalgamation that scripts/setup.d/sqlite fetches into .cache/,
# compiled as a static library with the option list of the database binding, which the module links.
# The catalog readers link a second build of the same source with the same options but two: catalogs
# are files someone else may have made, so they are read under a deadline (the progress callback) and
# a heap limit (which SQLite enforces only while it counts its memory).
get_filename_component(QUILLORY_SQLITE_DIR ${CMAKE_CURRENT_LIST_DIR}/../.cache/sqlite-3520000 ABSOLUTE)
if(NOT EXISTS ${QUILLORY_SQLITE_DIR}/sqlite3.c)
    message(FATAL_ERROR "The SQLite amalgamation is missing from ${QUILLORY_SQLITE_DIR}: run scripts/setup")
endif()

# Every option, with the prefix SQLITE_. They are public: a caller sees sqlite3.h as the library was built,
# and some (OMIT_DEPRECATED) change what the header declares.
set(QUILLORY_SQLITE_OPTIONS
    ATOMIC_INTRINSICS=1
    DEFAULT_AUTOVACUUM
    DEFAULT_CACHE_SIZE=-16000
    DEFAULT_FILE_FORMAT=4
    DEFAULT_FOREIGN_KEYS
    DEFAULT_JOURNAL_SIZE_LIMIT=-1
    DEFAULT_MEMSTATUS=0
    DEFAULT_MMAP_SIZE=0
    DEFAULT_PAGE_SIZE=4096
    DEFAULT_PCACHE_INITSZ=20
    DEFAULT_RECURSIVE_TRIGGERS
    DEFAULT_SECTOR_SIZE=4096
    DEFAULT_SYNCHRONOUS=2
    DEFAULT_WAL_AUTOCHECKPOINT=1000
    DEFAULT_WAL_SYNCHRONOUS=1
    DEFAULT_WORKER_THREADS=0
    DIRECT_OVERFLOW_READ
    DQS=0
    ENABLE_COLUMN_METADATA
    ENABLE_DBSTAT_VTAB
    ENABLE_FTS3
    ENABLE_FTS3_PARENTHESIS
    ENABLE_FTS4
    ENABLE_FTS5
    ENABLE_GEOPOLY
    ENABLE_MATH_FUNCTIONS
    ENABLE_PERCENTILE
    ENABLE_RTREE
    ENABLE_STAT4
    ENABLE_UPDATE_DELETE_LIMIT
    LIKE_DOESNT_MATCH_BLOBS
    MALLOC_SOFT_LIMIT=1024
    MAX_ATTACHED=10
    MAX_COLUMN=2000
    MAX_COMPOUND_SELECT=500
    MAX_DEFAULT_PAGE_SIZE=8192
    MAX_EXPR_DEPTH=1000
    MAX_FUNCTION_ARG=1000
    MAX_LENGTH=1000000000
    MAX_LIKE_PATTERN_LENGTH=50000
    MAX_MMAP_SIZE=0x7fff0000
    MAX_PAGE_COUNT=0xfffffffe
    MAX_PAGE_SIZE=65536
    MAX_SCHEMA=10000000
    MAX_SQL_LENGTH=1000000000
    MAX_TRIGGER_DEPTH=1000
    MAX_VARIABLE_NUMBER=32766
    MAX_VDBE_OP=250000000
    MAX_WORKER_THREADS=8
    # Empty, as the amalgamation defines it itself: any other value would be a redefinition.
    MUTEX_PTHREADS=
    OMIT_DEPRECATED
    OMIT_PROGRESS_CALLBACK
    OMIT_SHARED_CACHE
    OMIT_TCL_VARIABLE
    SOUNDEX
    SYSTEM_MALLOC
    TEMP_STORE=1
    THREADSAFE=2
    USE_URI)
list(TRANSFORM QUILLORY_SQLITE_OPTIONS PREPEND SQLITE_)

# One static build of the amalgamation with the given options.
function(quillory_sqlite_library target alias)
    add_library(${target} STATIC ${QUILLORY_SQLITE_DIR}/sqlite3.c)
    add_library(${alias} ALIAS ${target})
    target_include_directories(${target} SYSTEM PUBLIC ${QUILLORY_SQLITE_DIR})
    target_compile_definitions(${target} PUBLIC ${ARGN})
    # Hidden symbols: the Node-API module links this library in and must not export SQLite's API to the
    # host process, which may carry a SQLite of its own.
    set_target_properties(${target} PROPERTIES
        C_VISIBILITY_PRESET hidden
        POSITION_INDEPENDENT_CODE ON)
    # g++ 12 misreads geopoly's fixed-size coordinate buffer as an overflow; the warning is a false alarm.
    target_compile_options(${target} PRIVATE -fvisibility=hidden -Wno-stringop-overflow)
    target_link_libraries(${target} PUBLIC m Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

quillory_sqlite_library(quillory_sqlite SQLite::SQLite ${QUILLORY_SQLITE_OPTIONS})

# The catalog readers' build: a progress callback and memory statistics, nothing else changed.
set(QUILLORY_SQLITE_CATALOG_OPTIONS ${QUILLORY_SQLITE_OPTIONS})
list(REMOVE_ITEM QUILLORY_SQLITE_CATALOG_OPTIONS SQLITE_OMIT_PROGRESS_CALLBACK SQLITE_DEFAULT_MEMSTATUS=0)
list(APPEND QUILLORY_SQLITE_CATALOG_OPTIONS SQLITE_DEFAULT_MEMSTATUS=1)
quillory_sqlite_library(quillory_sqlite_catalog SQLite::Catalog ${QUILLORY_SQLITE_CATALOG_OPTIONS})
