/* The floor of reading a DIMACS file into Python lists, for bench/solvers.py: the whole text
 * scanned to int32 in one pass, then the same clause lists built from C, one PyLong_FromLong
 * per literal, with the garbage collector off. It checks nothing beyond what the bench's own
 * files need (comment and problem lines, clauses of ints closed by 0, integer weights).
 *
 *   read_floor.cnf(path)  -> list of clauses
 *   read_floor.wcnf(path) -> (hard clauses, soft (weight, clause) pairs); hard: weight >= top
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
    char *text;
    size_t size;
} Text;

static int load_text(const char *path, Text *out) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
        return -1;
    }
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    out->text = malloc((size_t)size + 1);
    if (out->text == NULL) {
        fclose(file);
        PyErr_NoMemory();
        return -1;
    }
    out->size = fread(out->text, 1, (size_t)size, file);
    out->text[out->size] = '\0';
    fclose(file);
    return 0;
}

typedef struct {
    int32_t *data;
    size_t size, capacity;
} Ints;

static int push(Ints *v, int32_t value) {
    if (v->size == v->capacity) {
        size_t capacity = v->capacity ? 2 * v->capacity : 1 << 16;
        int32_t *grown = realloc(v->data, capacity * sizeof(int32_t));
        if (grown == NULL) return -1;
        v->data = grown;
        v->capacity = capacity;
    }
    v->data[v->size++] = value;
    return 0;
}

static const char *skip_line(const char *p) {
    while (*p != '\0' && *p != '\n') ++p;
    return *p == '\n' ? p + 1 : p;
}

static const char *read_number(const char *p, long long *value) {
    int negative = *p == '-';
    if (negative) ++p;
    long long magnitude = 0;
    while ((unsigned)(*p - '0') < 10) magnitude = magnitude * 10 + (*p++ - '0');
    *value = negative ? -magnitude : magnitude;
    return p;
}

/* The flat clauses (each closed by 0) and, with `weights`, the first number of each clause. */
static int scan(const Text *text, Ints *literals, long long **weights, size_t *num_weights, long long *top) {
    size_t weight_capacity = 0;
    const char *p = text->text;
    int clause_open = 0;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
        if (*p == '\0') break;
        if (!clause_open && (*p == 'c' || *p == 'p')) {
            if (*p == 'p' && top != NULL) {
                const char *q = p;
                for (int field = 0; field < 4; ++field) {  /* "p", "wcnf", variables, clauses */
                    while (*q != ' ' && *q != '\n' && *q != '\0') ++q;
                    while (*q == ' ') ++q;
                }
                read_number(q, top);
            }
            p = skip_line(p);
            continue;
        }
        long long value;
        if (weights != NULL && !clause_open) {
            p = read_number(p, &value);
            if (*num_weights == weight_capacity) {
                weight_capacity = weight_capacity ? 2 * weight_capacity : 1 << 16;
                long long *grown = realloc(*weights, weight_capacity * sizeof(long long));
                if (grown == NULL) return -1;
                *weights = grown;
            }
            (*weights)[(*num_weights)++] = value;
            clause_open = 1;
            continue;
        }
        p = read_number(p, &value);
        if (push(literals, (int32_t)value) < 0) return -1;
        clause_open = value != 0;
    }
    return 0;
}

static PyObject *clause_list(const int32_t *literals, size_t size) {
    PyObject *clause = PyList_New((Py_ssize_t)size);
    if (clause == NULL) return NULL;
    for (size_t k = 0; k < size; ++k) {
        PyObject *item = PyLong_FromLong(literals[k]);
        if (item == NULL) {
            Py_DECREF(clause);
            return NULL;
        }
        PyList_SET_ITEM(clause, (Py_ssize_t)k, item);
    }
    return clause;
}

static PyObject *build(const Ints *literals, const long long *weights, long long top) {
    PyObject *hard = PyList_New(0), *soft = weights != NULL ? PyList_New(0) : NULL;
    if (hard == NULL || (weights != NULL && soft == NULL)) goto fail;
    size_t start = 0, index = 0;
    for (size_t i = 0; i < literals->size; ++i) {
        if (literals->data[i] != 0) continue;
        PyObject *clause = clause_list(literals->data + start, i - start);
        if (clause == NULL) goto fail;
        start = i + 1;
        int is_soft = weights != NULL && weights[index] < top;
        PyObject *entry = clause;
        if (is_soft) {
            PyObject *weight = PyLong_FromLongLong(weights[index]);
            entry = weight == NULL ? NULL : PyTuple_Pack(2, weight, clause);
            Py_XDECREF(weight);
            Py_DECREF(clause);
            if (entry == NULL) goto fail;
        }
        ++index;
        int failed = PyList_Append(is_soft ? soft : hard, entry);
        Py_DECREF(entry);
        if (failed) goto fail;
    }
    if (weights == NULL) return hard;
    return Py_BuildValue("(NN)", hard, soft);
fail:
    Py_XDECREF(hard);
    Py_XDECREF(soft);
    return NULL;
}

static PyObject *read_file(PyObject *path_object, int weighted) {
    const char *path = PyUnicode_AsUTF8(path_object);
    if (path == NULL) return NULL;
    Text text;
    if (load_text(path, &text) < 0) return NULL;
    Ints literals = {NULL, 0, 0};
    long long *weights = NULL, top = 0;
    size_t num_weights = 0;
    int failed;
    Py_BEGIN_ALLOW_THREADS
    failed = scan(&text, &literals, weighted ? &weights : NULL, &num_weights, weighted ? &top : NULL);
    Py_END_ALLOW_THREADS
    free(text.text);
    PyObject *result = NULL;
    if (failed) {
        PyErr_NoMemory();
    } else {
        int was_enabled = PyGC_Disable();
        result = build(&literals, weights, top);
        if (was_enabled) PyGC_Enable();
    }
    free(literals.data);
    free(weights);
    return result;
}

static PyObject *floor_cnf(PyObject *self, PyObject *path) { return read_file(path, 0); }
static PyObject *floor_wcnf(PyObject *self, PyObject *path) { return read_file(path, 1); }

static PyMethodDef methods[] = {
    {"cnf", floor_cnf, METH_O, "The clauses of a DIMACS CNF file."},
    {"wcnf", floor_wcnf, METH_O, "(hard clauses, soft (weight, clause) pairs) of a classic WCNF file."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "read_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit_read_floor(void) { return PyModule_Create(&module); }
