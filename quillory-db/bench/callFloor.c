/* The least Node-API work that each phase of scripts/bench p5 asks of any module, with no SQLite and no checks at all:
   what a row or a run costs before a single page is read. scripts/bench adds it to the C floor to show
   the best ratio a Node-API module could reach.
     all(n, a)   n rows, each three column values (a number, a short text, a number) handed to the row
                 factory, appended to the array a by arrayAppend 1024 rows at a time, each batch in its
                 own handle scope
     step()      one such row and then the iteration record made by iteratorResult
     run(t, v)   a text and a number read from the arguments, and the two-field result made by a maker */
#include <node_api.h>

#include <stdint.h>
#include <stdio.h>

static napi_ref factoryReference, recordReference, makerReference, appendReference;
static long counter;

static napi_value prepare(napi_env env, napi_callback_info info) {
    size_t count = 4;
    napi_value functions[4];
    napi_get_cb_info(env, info, &count, functions, NULL, NULL);
    napi_create_reference(env, functions[0], 1, &factoryReference);
    napi_create_reference(env, functions[1], 1, &recordReference);
    napi_create_reference(env, functions[2], 1, &makerReference);
    napi_create_reference(env, functions[3], 1, &appendReference);
    return NULL;
}

static napi_value makeRow(napi_env env) {
    char name[32];
    int length = snprintf(name, sizeof name, "name-%ld", counter);
    napi_value values[3], undefined, factory, row;
    napi_create_double(env, (double)counter, &values[0]);
    napi_create_string_utf8(env, name, (size_t)length, &values[1]);
    napi_create_double(env, (double)counter * 0.5, &values[2]);
    counter += 1;
    napi_get_undefined(env, &undefined);
    napi_get_reference_value(env, factoryReference, &factory);
    napi_call_function(env, undefined, factory, 3, values, &row);
    return row;
}

static napi_value all(napi_env env, napi_callback_info info) {
    size_t count = 2;
    napi_value arguments[2];
    uint32_t rows = 0;
    napi_get_cb_info(env, info, &count, arguments, NULL, NULL);
    napi_get_value_uint32(env, arguments[0], &rows);
    for (uint32_t start = 0; start < rows; start += 1024) {
        napi_handle_scope scope;
        napi_open_handle_scope(env, &scope);
        napi_value batch[1025], undefined, append;
        size_t filled = 1;
        batch[0] = arguments[1];
        for (uint32_t index = start; index < rows && index < start + 1024; index++) {
            batch[filled++] = makeRow(env);
        }
        napi_get_undefined(env, &undefined);
        napi_get_reference_value(env, appendReference, &append);
        napi_call_function(env, undefined, append, filled, batch, NULL);
        napi_close_handle_scope(env, scope);
    }
    return arguments[1];
}

static napi_value step(napi_env env, napi_callback_info info) {
    (void)info;
    napi_value value = makeRow(env), undefined, maker, record;
    napi_get_undefined(env, &undefined);
    napi_get_reference_value(env, recordReference, &maker);
    napi_call_function(env, undefined, maker, 1, &value, &record);
    return record;
}

static napi_value run(napi_env env, napi_callback_info info) {
    size_t count = 2, length = 0;
    napi_value arguments[2], fields[2], undefined, maker, result;
    char text[64];
    double number = 0;
    napi_get_cb_info(env, info, &count, arguments, NULL, NULL);
    napi_get_value_string_utf8(env, arguments[0], text, sizeof text, &length);
    napi_get_value_double(env, arguments[1], &number);
    napi_create_double(env, 1, &fields[0]);
    napi_create_double(env, (double)counter, &fields[1]);
    counter += 1;
    napi_get_undefined(env, &undefined);
    napi_get_reference_value(env, makerReference, &maker);
    napi_call_function(env, undefined, maker, 2, fields, &result);
    return result;
}

NAPI_MODULE_INIT() {
    napi_property_descriptor methods[] = {
        {"prepare", NULL, prepare, NULL, NULL, NULL, napi_default, NULL},
        {"all", NULL, all, NULL, NULL, NULL, napi_default, NULL},
        {"step", NULL, step, NULL, NULL, NULL, napi_default, NULL},
        {"run", NULL, run, NULL, NULL, NULL, napi_default, NULL},
    };
    napi_define_properties(env, exports, sizeof methods / sizeof methods[0], methods);
    return exports;
}
