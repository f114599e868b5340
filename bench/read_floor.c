/* The floor of reading a DIMACS file into Python lists, for bench/solvers.py: the same clause
 * lists built from C out of the file's numbers already in memory (an int32 array, scanned
 * beforehand and not timed), sharing int objects as the library's reader does, with the
 * garbage collector off. It checks nothing beyond what the bench's own files need (comment and
 * problem lines, clauses of ints closed by 0, integer weights).
 *
 *   read_floor.scan(path, weighted)  the numbers into memory
 *   read_floor.cnf()  -> list of clauses
 *   read_floor.wcnf() -> (hard clauses, soft (weight, clause) pairs); hard: weight >= top
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

/* The int objects of the literals, shared as the library's reader shares them: CPython's small
 * ints; a dense table of the values up to the largest, or of the smallest ones, holding at most
 * an eighth of the literals (plus 1024) entries and 2^17; for the others a hash table of the
 * values met, dropped (an object per literal then) once it holds 2^16 values, or 2^15 values met
 * fewer than 3 times each.
 * Counts are kept in the tables and given to the objects at the end. */
typedef struct {
    PyObject *object;
    Py_ssize_t uses;
} Counted;

typedef struct {
    int32_t key;
    uint32_t uses;
    PyObject *object;
} Hashed;

typedef struct {
    Counted *dense;
    size_t dense_size;
    Hashed *hashed;
    size_t hashed_size, num_hashed, hashed_takes;
    int sharing;
} Objects;

static size_t slot_of(int32_t key, size_t mask) { return ((uint32_t)key * 0x9E3779B1u) & mask; }

static Hashed *find(Hashed *table, size_t size, int32_t key) {
    size_t mask = size - 1, i = slot_of(key, mask);
    while (table[i].key != 0 && table[i].key != key) i = (i + 1) & mask;
    return &table[i];
}

static int grow(Objects *o) {
    size_t size = o->hashed_size ? 2 * o->hashed_size : 1024;
    Hashed *larger = calloc(size, sizeof(Hashed));
    if (larger == NULL) return -1;
    for (size_t i = 0; i < o->hashed_size; ++i)
        if (o->hashed[i].key != 0) *find(larger, size, o->hashed[i].key) = o->hashed[i];
    free(o->hashed);
    o->hashed = larger;
    o->hashed_size = size;
    return 0;
}

static void settle_hashed(Objects *o) {
    for (size_t i = 0; i < o->hashed_size; ++i)
        if (o->hashed[i].key != 0) Py_SET_REFCNT(o->hashed[i].object, Py_REFCNT(o->hashed[i].object) + o->hashed[i].uses);
    free(o->hashed);
    o->hashed = NULL;
    o->hashed_size = 0;
}

static PyObject *take(Objects *o, int32_t lit) {
    if (lit >= -5 && lit <= 256) return PyLong_FromLong(lit);
    size_t index = 2 * (size_t)(lit < 0 ? -(int64_t)lit : lit) + (lit < 0);
    if (index < o->dense_size) {
        Counted *entry = &o->dense[index];
        if (entry->object == NULL && (entry->object = PyLong_FromLong(lit)) == NULL) return NULL;
        ++entry->uses;
        return entry->object;
    }
    if (!o->sharing) return PyLong_FromLong(lit);
    ++o->hashed_takes;
    if (o->hashed_size != 0) {
        Hashed *slot = find(o->hashed, o->hashed_size, lit);
        if (slot->key == lit) {
            ++slot->uses;  /* the bench's files stay far below 2^32 uses */
            return slot->object;
        }
    }
    if (2 * (o->num_hashed + 1) > o->hashed_size) {
        if (o->num_hashed >= (1 << 16) || (o->num_hashed >= (1 << 15) && o->hashed_takes < 3 * o->num_hashed)) {
            settle_hashed(o);
            o->sharing = 0;
            return PyLong_FromLong(lit);
        }
        if (grow(o) < 0) return PyErr_NoMemory();
    }
    Hashed *slot = find(o->hashed, o->hashed_size, lit);
    if ((slot->object = PyLong_FromLong(lit)) == NULL) return NULL;
    slot->key = lit;
    ++o->num_hashed;
    return slot->object;
}

static void settle(Objects *o) {
    for (size_t i = 0; i < o->dense_size; ++i)
        if (o->dense[i].object != NULL) Py_SET_REFCNT(o->dense[i].object, Py_REFCNT(o->dense[i].object) + o->dense[i].uses - 1);
    settle_hashed(o);
    free(o->dense);
}

static int open_objects(Objects *o, const Ints *literals) {
    memset(o, 0, sizeof *o);
    o->sharing = 1;
    int64_t largest = 0;
    for (size_t i = 0; i < literals->size; ++i) {
        int64_t var = literals->data[i] < 0 ? -(int64_t)literals->data[i] : literals->data[i];
        if (var > largest) largest = var;
    }
    size_t wanted = 2 * (size_t)largest + 2, bound = literals->size / 8 + 1024;
    if (bound > (1 << 17)) bound = 1 << 17;
    if (wanted > bound) wanted = bound;
    o->dense = calloc(wanted, sizeof(Counted));
    if (o->dense == NULL) return -1;
    o->dense_size = wanted;
    return 0;
}

static PyObject *clause_list(Objects *objects, const int32_t *literals, size_t size) {
    PyObject *clause = PyList_New((Py_ssize_t)size);
    if (clause == NULL) return NULL;
    for (size_t k = 0; k < size; ++k) {
        PyObject *item = take(objects, literals[k]);
        if (item == NULL) {
            Py_DECREF(clause);
            return NULL;
        }
        PyList_SET_ITEM(clause, (Py_ssize_t)k, item);
    }
    return clause;
}

/* Error paths leave the counts of shared objects unsettled: the bench stops on any error. */
static PyObject *build(const Ints *literals, const long long *weights, long long top) {
    Objects objects;
    if (open_objects(&objects, literals) < 0) return PyErr_NoMemory();
    PyObject *hard = PyList_New(0), *soft = weights != NULL ? PyList_New(0) : NULL;
    if (hard == NULL || (weights != NULL && soft == NULL)) goto fail;
    size_t start = 0, index = 0;
    for (size_t i = 0; i < literals->size; ++i) {
        if (literals->data[i] != 0) continue;
        PyObject *clause = clause_list(&objects, literals->data + start, i - start);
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
    settle(&objects);
    if (weights == NULL) return hard;
    return Py_BuildValue("(NN)", hard, soft);
fail:
    Py_XDECREF(hard);
    Py_XDECREF(soft);
    return NULL;
}

/* The scanned file that the next cnf() or wcnf() builds from. */
static Ints scanned_literals;
static long long *scanned_weights, scanned_top;
static int scanned_weighted = -1;

static void drop_scanned(void) {
    free(scanned_literals.data);
    free(scanned_weights);
    memset(&scanned_literals, 0, sizeof scanned_literals);
    scanned_weights = NULL;
    scanned_weighted = -1;
}

static PyObject *floor_scan(PyObject *self, PyObject *args) {
    const char *path;
    int weighted;
    if (!PyArg_ParseTuple(args, "sp", &path, &weighted)) return NULL;
    drop_scanned();
    Text text;
    if (load_text(path, &text) < 0) return NULL;
    size_t num_weights = 0;
    int failed;
    Py_BEGIN_ALLOW_THREADS
    failed = scan(&text, &scanned_literals, weighted ? &scanned_weights : NULL, &num_weights,
                  weighted ? &scanned_top : NULL);
    Py_END_ALLOW_THREADS
    free(text.text);
    if (failed) {
        drop_scanned();
        return PyErr_NoMemory();
    }
    scanned_weighted = weighted;
    Py_RETURN_NONE;
}

static PyObject *build_scanned(int weighted) {
    if (scanned_weighted != weighted) {
        PyErr_SetString(PyExc_RuntimeError, "scan the file first, with the same kind");
        return NULL;
    }
    int was_enabled = PyGC_Disable();
    PyObject *result = build(&scanned_literals, weighted ? scanned_weights : NULL, scanned_top);
    if (was_enabled) PyGC_Enable();
    return result;
}

static PyObject *floor_cnf(PyObject *self, PyObject *unused) { return build_scanned(0); }
static PyObject *floor_wcnf(PyObject *self, PyObject *unused) { return build_scanned(1); }

static PyMethodDef methods[] = {
    {"scan", floor_scan, METH_VARARGS, "scan(path, weighted): the file's numbers into memory, for cnf() or wcnf()."},
    {"cnf", floor_cnf, METH_NOARGS, "The clauses of the scanned DIMACS CNF file."},
    {"wcnf", floor_wcnf, METH_NOARGS, "(hard clauses, soft (weight, clause) pairs) of the scanned classic WCNF file."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "read_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit_read_floor(void) { return PyModule_Create(&module); }
