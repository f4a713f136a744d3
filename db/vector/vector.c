/*
 * The vector type: a fixed-length array of float4 with cosine and Euclidean distance.
 *
 * A small stand-in for pgvector on machines where pgvector is not packaged. The on-disk
 * layout, the text form "[1,2.5,-3]", the binary form and the error texts follow pgvector so
 * that statements and stored data behave the same against either.
 */
#include "postgres.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "catalog/pg_type.h"
#include "common/shortest_dec.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "libpq/pqformat.h"
#include "parser/scansup.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"

PG_MODULE_MAGIC;

/* pgvector's limit; keeps a vector well inside one page-sized TOAST chunk set. */
#define VECTOR_MAX_DIM 16000

typedef struct Vector
{
	int32		vl_len_;		/* varlena header; never touch directly */
	int16		dim;			/* number of elements */
	int16		unused;			/* always 0; kept for pgvector's layout */
	float4		x[FLEXIBLE_ARRAY_MEMBER];
} Vector;

#define VECTOR_SIZE(dim) (offsetof(Vector, x) + sizeof(float4) * (dim))
#define PG_GETARG_VECTOR_P(n) ((Vector *) PG_DETOAST_DATUM(PG_GETARG_DATUM(n)))

static Vector *
new_vector(int dim)
{
	Size		size = VECTOR_SIZE(dim);
	Vector	   *v = (Vector *) palloc0(size);

	SET_VARSIZE(v, size);
	v->dim = dim;
	return v;
}

static void
check_dim(int dim)
{
	if (dim < 1)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("vector must have at least 1 dimension")));
	if (dim > VECTOR_MAX_DIM)
		ereport(ERROR,
				(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				 errmsg("vector cannot have more than %d dimensions", VECTOR_MAX_DIM)));
}

/* typmod -1 means "vector" without a dimension: any length fits. */
static void
check_expected_dim(int32 typmod, int dim)
{
	if (typmod != -1 && typmod != dim)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("expected %d dimensions, not %d", typmod, dim)));
}

static void
check_element(float4 value)
{
	if (isnan(value))
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("NaN not allowed in vector")));
	if (isinf(value))
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("infinite value not allowed in vector")));
}

static void
check_same_dim(const Vector *a, const Vector *b)
{
	if (a->dim != b->dim)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("different vector dimensions %d and %d", a->dim, b->dim)));
}

static void
malformed(const char *literal, const char *detail)
{
	ereport(ERROR,
			(errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
			 errmsg("malformed vector literal: \"%s\"", literal),
			 detail ? errdetail("%s", detail) : 0));
}

static const char *
skip_space(const char *p)
{
	while (scanner_isspace(*p))
		p++;
	return p;
}

PG_FUNCTION_INFO_V1(vector_in);
Datum
vector_in(PG_FUNCTION_ARGS)
{
	const char *literal = PG_GETARG_CSTRING(0);
	int32		typmod = PG_GETARG_INT32(2);
	const char *p = skip_space(literal);
	int			capacity = 16;
	int			dim = 0;
	float4	   *values;
	Vector	   *result;

	if (*p != '[')
		malformed(literal, "Vector contents must start with \"[\".");
	p = skip_space(p + 1);
	if (*p == ']')
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("vector must have at least 1 dimension")));

	values = (float4 *) palloc(sizeof(float4) * capacity);
	for (;;)
	{
		char	   *end;
		float4		value;

		p = skip_space(p);
		/* strtof would skip further space and accept an empty field; neither is ours. */
		if (*p == '\0' || *p == ',' || *p == ']')
			malformed(literal, NULL);
		if (dim == VECTOR_MAX_DIM)
			ereport(ERROR,
					(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
					 errmsg("vector cannot have more than %d dimensions", VECTOR_MAX_DIM)));

		errno = 0;
		value = strtof(p, &end);
		if (end == p)
			malformed(literal, NULL);
		if (isinf(value) && errno == ERANGE)
			ereport(ERROR,
					(errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
					 errmsg("\"%s\" is out of range for type vector", pnstrdup(p, end - p))));
		check_element(value);

		if (dim == capacity)
		{
			capacity *= 2;
			values = (float4 *) repalloc(values, sizeof(float4) * capacity);
		}
		values[dim++] = value;

		p = skip_space(end);
		if (*p == ',')
		{
			p++;
			continue;
		}
		if (*p == ']')
		{
			p++;
			break;
		}
		malformed(literal, NULL);
	}

	if (*skip_space(p) != '\0')
		malformed(literal, "Junk after closing right bracket.");

	check_expected_dim(typmod, dim);
	result = new_vector(dim);
	memcpy(result->x, values, sizeof(float4) * dim);
	pfree(values);
	PG_RETURN_POINTER(result);
}

PG_FUNCTION_INFO_V1(vector_out);
Datum
vector_out(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	/* Each element takes at most FLOAT_SHORTEST_DECIMAL_LEN - 1 characters plus a separator. */
	char	   *out = (char *) palloc(v->dim * FLOAT_SHORTEST_DECIMAL_LEN + 3);
	char	   *p = out;

	*p++ = '[';
	for (int i = 0; i < v->dim; i++)
	{
		if (i > 0)
			*p++ = ',';
		/* Shortest text that reads back as the same float4: 0.1 prints as 0.1. */
		p += float_to_shortest_decimal_bufn(v->x[i], p);
	}
	*p++ = ']';
	*p = '\0';
	PG_FREE_IF_COPY(v, 0);
	PG_RETURN_CSTRING(out);
}

PG_FUNCTION_INFO_V1(vector_typmod_in);
Datum
vector_typmod_in(PG_FUNCTION_ARGS)
{
	ArrayType  *mods = PG_GETARG_ARRAYTYPE_P(0);
	int			n;
	int32	   *values = ArrayGetIntegerTypmods(mods, &n);

	if (n != 1)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid type modifier")));
	if (values[0] < 1)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("dimensions for type vector must be at least 1")));
	if (values[0] > VECTOR_MAX_DIM)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("dimensions for type vector cannot exceed %d", VECTOR_MAX_DIM)));
	PG_RETURN_INT32(values[0]);
}

/* Binary form: int16 dimension, int16 zero, then the elements as float4 (pgvector's). */
PG_FUNCTION_INFO_V1(vector_recv);
Datum
vector_recv(PG_FUNCTION_ARGS)
{
	StringInfo	buf = (StringInfo) PG_GETARG_POINTER(0);
	int32		typmod = PG_GETARG_INT32(2);
	int16		dim = (int16) pq_getmsgint(buf, sizeof(int16));
	int16		unused = (int16) pq_getmsgint(buf, sizeof(int16));
	Vector	   *result;

	check_dim(dim);
	check_expected_dim(typmod, dim);
	if (unused != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
				 errmsg("expected unused to be 0, not %d", unused)));

	result = new_vector(dim);
	for (int i = 0; i < dim; i++)
	{
		result->x[i] = pq_getmsgfloat4(buf);
		check_element(result->x[i]);
	}
	PG_RETURN_POINTER(result);
}

PG_FUNCTION_INFO_V1(vector_send);
Datum
vector_send(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	StringInfoData buf;

	pq_begintypsend(&buf);
	pq_sendint16(&buf, v->dim);
	pq_sendint16(&buf, v->unused);
	for (int i = 0; i < v->dim; i++)
		pq_sendfloat4(&buf, v->x[i]);
	PG_FREE_IF_COPY(v, 0);
	PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

/* Length coercion: vector to vector(n) on cast and on assignment to a column. */
PG_FUNCTION_INFO_V1(vector);
Datum
vector(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);

	check_expected_dim(PG_GETARG_INT32(1), v->dim);
	PG_RETURN_POINTER(v);
}

/* integer[], real[], double precision[] and numeric[] to vector(n). */
PG_FUNCTION_INFO_V1(array_to_vector);
Datum
array_to_vector(PG_FUNCTION_ARGS)
{
	ArrayType  *array = PG_GETARG_ARRAYTYPE_P(0);
	int32		typmod = PG_GETARG_INT32(1);
	Oid			elemtype = ARR_ELEMTYPE(array);
	int16		typlen;
	bool		typbyval;
	char		typalign;
	Datum	   *elems;
	bool	   *nulls;
	int			n;
	Vector	   *result;

	if (ARR_NDIM(array) > 1)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("array must be 1-D")));
	if (array_contains_nulls(array))
		ereport(ERROR,
				(errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
				 errmsg("array must not contain nulls")));

	/* Checked before deconstructing: an oversized array would be copied only to be refused. */
	n = ArrayGetNItems(ARR_NDIM(array), ARR_DIMS(array));
	check_dim(n);
	check_expected_dim(typmod, n);

	get_typlenbyvalalign(elemtype, &typlen, &typbyval, &typalign);
	deconstruct_array(array, elemtype, typlen, typbyval, typalign, &elems, &nulls, &n);

	result = new_vector(n);
	for (int i = 0; i < n; i++)
	{
		float4		value;

		switch (elemtype)
		{
			case INT4OID:
				value = (float4) DatumGetInt32(elems[i]);
				break;
			case FLOAT4OID:
				value = DatumGetFloat4(elems[i]);
				break;
			case FLOAT8OID:
				{
					float8		wide = DatumGetFloat8(elems[i]);

					value = (float4) wide;
					if (isinf(value) && !isinf(wide))
						ereport(ERROR,
								(errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
								 errmsg("\"%g\" is out of range for type vector", wide)));
					break;
				}
			case NUMERICOID:
				/* numeric_float4 reports its own overflow error. */
				value = DatumGetFloat4(DirectFunctionCall1(numeric_float4, elems[i]));
				break;
			default:
				ereport(ERROR,
						(errcode(ERRCODE_DATA_EXCEPTION),
						 errmsg("unsupported array type")));
				value = 0;		/* keep the compiler quiet */
		}
		check_element(value);
		result->x[i] = value;
	}
	PG_RETURN_POINTER(result);
}

PG_FUNCTION_INFO_V1(vector_to_float4);
Datum
vector_to_float4(PG_FUNCTION_ARGS)
{
	Vector	   *v = PG_GETARG_VECTOR_P(0);
	Datum	   *elems = (Datum *) palloc(sizeof(Datum) * v->dim);
	ArrayType  *result;

	for (int i = 0; i < v->dim; i++)
		elems[i] = Float4GetDatum(v->x[i]);
	result = construct_array(elems, v->dim, FLOAT4OID, sizeof(float4), true,
							 TYPALIGN_INT);
	pfree(elems);
	PG_FREE_IF_COPY(v, 0);
	PG_RETURN_POINTER(result);
}

/*
 * The distance loops multiply and add in LANES float lanes (a GCC/Clang vector type: AVX-512,
 * AVX2, SSE2 or NEON registers, whichever the build has). A running total in double, as one
 * plain loop would keep, cannot be vectorized without reordering its sum, which the compiler
 * will not do on its own. Every BLOCK elements the float lanes are added into double lanes, so
 * that no float lane sums more than BLOCK / LANES products: the rounding stays within a few
 * float ulps of a block's terms, and over 768 values the distances agree with an all-double
 * loop to well under 1e-6 (by Cauchy-Schwarz the terms of a cosine sum to at most the norms).
 */
#define LANES 16
#define BLOCK (4 * LANES)

typedef float4 lanes __attribute__((vector_size(LANES * sizeof(float4))));
typedef float8 wide_lanes __attribute__((vector_size(LANES * sizeof(float8))));

/*
 * Where GCC can pick the widest vector unit at load time (x86-64 Linux, through ifunc), each
 * loop is built for AVX-512, AVX2 and the SSE2 baseline; elsewhere the baseline serves.
 */
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define VECTOR_LOOP __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VECTOR_LOOP
#endif

/* The elements are only 4-byte aligned: loaded through memcpy, which compiles to one load. */
#define LOAD_LANES(dst, src) memcpy(&(dst), (src), sizeof(lanes))

/* Taken by address: a vector argument's passing would depend on the clone's instruction set. */
static inline double
lane_sum(const wide_lanes *v)
{
	double		sum = 0.0;

	for (int j = 0; j < LANES; j++)
		sum += (*v)[j];
	return sum;
}

/* Dot product and both squared norms of two float4 arrays of length n. */
VECTOR_LOOP static void
dot_and_norms(const float4 *a, const float4 *b, int n,
			  double *dot, double *norm_a, double *norm_b)
{
	wide_lanes	d = {0};
	wide_lanes	na = {0};
	wide_lanes	nb = {0};
	double		dot_sum;
	double		na_sum;
	double		nb_sum;
	int			whole = n - n % LANES;
	int			i = 0;

	while (i < whole)
	{
		int			end = Min(whole, i + BLOCK);
		lanes		bd = {0};
		lanes		bna = {0};
		lanes		bnb = {0};

		for (; i < end; i += LANES)
		{
			lanes		va;
			lanes		vb;

			LOAD_LANES(va, a + i);
			LOAD_LANES(vb, b + i);
			bd += va * vb;
			bna += va * va;
			bnb += vb * vb;
		}
		d += __builtin_convertvector(bd, wide_lanes);
		na += __builtin_convertvector(bna, wide_lanes);
		nb += __builtin_convertvector(bnb, wide_lanes);
	}
	dot_sum = lane_sum(&d);
	na_sum = lane_sum(&na);
	nb_sum = lane_sum(&nb);
	for (; i < n; i++)
	{
		dot_sum += (double) a[i] * (double) b[i];
		na_sum += (double) a[i] * (double) a[i];
		nb_sum += (double) b[i] * (double) b[i];
	}
	*dot = dot_sum;
	*norm_a = na_sum;
	*norm_b = nb_sum;
}

/* Sum of squared differences of two float4 arrays of length n. */
VECTOR_LOOP static double
squared_distance(const float4 *a, const float4 *b, int n)
{
	wide_lanes	s = {0};
	double		sum;
	int			whole = n - n % LANES;
	int			i = 0;

	while (i < whole)
	{
		int			end = Min(whole, i + BLOCK);
		lanes		bs = {0};

		for (; i < end; i += LANES)
		{
			lanes		va;
			lanes		vb;
			lanes		diff;

			LOAD_LANES(va, a + i);
			LOAD_LANES(vb, b + i);
			diff = va - vb;
			bs += diff * diff;
		}
		s += __builtin_convertvector(bs, wide_lanes);
	}
	sum = lane_sum(&s);
	for (; i < n; i++)
	{
		double		diff = (double) a[i] - (double) b[i];

		sum += diff * diff;
	}
	return sum;
}

/*
 * 1 - cos(a, b). A zero vector has no direction: the result is NaN, as with pgvector, so such
 * rows sort last under ORDER BY.
 */
PG_FUNCTION_INFO_V1(cosine_distance);
Datum
cosine_distance(PG_FUNCTION_ARGS)
{
	Vector	   *a = PG_GETARG_VECTOR_P(0);
	Vector	   *b = PG_GETARG_VECTOR_P(1);
	double		dot;
	double		norm_a;
	double		norm_b;
	double		similarity;

	check_same_dim(a, b);
	dot_and_norms(a->x, b->x, a->dim, &dot, &norm_a, &norm_b);
	similarity = dot / sqrt(norm_a * norm_b);
	/* Rounding can push the cosine just past +-1. NaN passes both tests unchanged. */
	if (similarity > 1.0)
		similarity = 1.0;
	else if (similarity < -1.0)
		similarity = -1.0;
	PG_RETURN_FLOAT8(1.0 - similarity);
}

PG_FUNCTION_INFO_V1(l2_distance);
Datum
l2_distance(PG_FUNCTION_ARGS)
{
	Vector	   *a = PG_GETARG_VECTOR_P(0);
	Vector	   *b = PG_GETARG_VECTOR_P(1);

	check_same_dim(a, b);
	PG_RETURN_FLOAT8(sqrt(squared_distance(a->x, b->x, a->dim)));
}
