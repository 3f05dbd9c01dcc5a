"""The LMA data sources of Spark."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

import glob as _glob
import json
import os
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import pyarrow as pa
from pyspark.sql.datasource import DataSource, DataSourceReader, InputPartition
from pyspark.sql.types import (
    ArrayType,
    DoubleType,
    FloatType,
    IntegerType,
    LongType,
    StringType,
    StructField,
    StructType,
)

from ._types import COMBINED_EVENT, EVENT, PULSES

# ------------------------------------------------------------ data sources


def _option_paths(options: Dict[str, str]) -> List[str]:
    raw: List[str] = []
    if options.get("paths"):
        value = options["paths"]
        raw += json.loads(value) if value.lstrip().startswith("[") else [p for p in value.split(",") if p]
    if options.get("path"):
        raw.append(options["path"])
    if not raw:
        raise ValueError("lma: no files given; use load(path), load([paths]) or option('path', ...)")
    names: List[str] = []
    for p in raw:
        if os.path.exists(p):
            names.append(p)
            continue
        matches = sorted(_glob.glob(p, recursive=True))
        if not matches:
            raise FileNotFoundError(f"lma: no file matches {p!r}")
        names += matches
    return names


def _channels_option(options: Dict[str, str]) -> Optional[List[int]]:
    value = options.get("channels")
    if value is None or not value.strip():
        return None
    try:
        return [int(c) for c in value.replace("[", "").replace("]", "").split(",") if c.strip()]
    except ValueError:
        raise ValueError(f"lma: option channels must be channel numbers separated by commas, got {value!r}") from None


def _dtype_option(options: Dict[str, str]) -> str:
    value = options.get("dtype", "float64").lower()
    if value not in ("float64", "float32", "double", "float"):
        raise ValueError(f"lma: option dtype must be float64 or float32, got {value!r}")
    return "float32" if value in ("float32", "float") else "float64"


def _step_option(options: Dict[str, str]) -> Union[int, str]:
    value = options.get("step_size", options.get("batch_size", "16 MB")).strip()
    return int(value) if value.isdigit() else value


def _headers(names: List[str]) -> List[Dict[str, Any]]:
    from .. import lma

    return [lma.header(n) for n in names]


def _event_schema(names: List[str], channels: Optional[List[int]], dtype: str) -> StructType:
    heads = _headers(names)
    first = heads[0]
    for h in heads[1:]:
        if h["channels"] != first["channels"] or h["nsamples"] != first["nsamples"]:
            raise ValueError(
                f"lma: {h['file']} has channels {h['channels']} of {h['nsamples']} samples, but "
                f"{first['file']} has channels {first['channels']} of {first['nsamples']} samples; "
                "every file of a read must agree"
            )
    used = first["channels"] if channels is None else channels
    for c in used:
        if c not in first["channels"]:
            raise ValueError(f"lma: channel {c} is not in use in {first['file']} (channels {first['channels']})")
    sample = FloatType() if dtype == "float32" else DoubleType()
    return StructType(
        [StructField("file", StringType()), StructField("offset", LongType()), StructField("tag", IntegerType())]
        + [StructField(f"channel{c}", ArrayType(sample, containsNull=False)) for c in sorted(set(used))]
    )


class _FilePartition(InputPartition):  # type: ignore[misc]
    def __init__(self, name: str, number: int = 0, pieces: Optional[List[int]] = None) -> None:
        super().__init__(name)
        self.name = name
        self.number = number
        self.pieces = pieces


def _work_units(run: Any, names: List[str]) -> List[Tuple[str, int, Optional[List[int]]]]:
    """(file, its number, pieces) of each task: a file, or for tables each natural piece of a file."""
    if getattr(run, "source", "lma") == "lma":
        return [(n, i, None) for i, n in enumerate(names)]
    from .. import tables

    return [(n, i, [p]) for i, n in enumerate(names) for p in range(tables.pieces(n, run.table, run.batch_size))]


_OUTPUTS = ("waveforms", "pulses", "hits", "combinations")


def _output_option(options: Dict[str, str]) -> str:
    value = options.get("output", "waveforms")
    if value not in _OUTPUTS:
        raise ValueError(f"lma: option output must be one of {', '.join(_OUTPUTS)}, got {value!r}")
    if value != "waveforms" and not options.get("description"):
        raise ValueError(f"lma: option output={value!r} needs option description (a run description: the path "
                         "of its TOML file or its dict form as JSON)")
    return value


def _run_option(options: Dict[str, str]) -> Any:
    from .. import pipeline

    text = options["description"]
    if text.lstrip().startswith("{"):
        try:
            d = json.loads(text)
        except ValueError as e:
            raise ValueError(f"lma: option description: not valid JSON: {e}") from None
        return pipeline.Run.from_dict(d)
    return pipeline.load(text)


def _run_schema(run: Any, level: str) -> StructType:
    head = [StructField("file", StringType()), StructField("offset", LongType()), StructField("tag", IntegerType()),
            StructField("key", LongType())]
    if level == "pulses":
        return StructType(head + [StructField(n, PULSES) for n in run.detector_channels])
    if level == "hits":
        return StructType(head + [StructField("hits", EVENT)])
    return StructType(head + [StructField("nhits", IntegerType()), StructField("ncombinations", IntegerType())]
                      + ([StructField("hits", EVENT)] if run.keep_hits else [])
                      + [StructField("best", COMBINED_EVENT)])


class _RunReader(DataSourceReader):  # type: ignore[misc]
    """Pulses, hits or combinations of a run: the steps of ionarc.pipeline inside the reader."""

    def __init__(self, run: Any, names: List[str], schema: StructType, level: str) -> None:
        self.run = run
        self.names = names
        self.schema = schema
        self.level = level

    def partitions(self) -> List[_FilePartition]:
        return [_FilePartition(n, i, p) for n, i, p in _work_units(self.run, self.names)]

    def read(self, partition: _FilePartition) -> Iterator[pa.RecordBatch]:
        from pyspark.sql.pandas.types import to_arrow_schema

        from .. import pipeline

        target = to_arrow_schema(self.schema)
        for batch in pipeline.batches(self.run, [partition.name], file_numbers=[partition.number],
                                      level=self.level, threads=1, pieces=partition.pieces):
            yield pa.RecordBatch.from_arrays(
                [batch.column(f.name).cast(f.type) for f in target], schema=target
            )


class _LmaReader(DataSourceReader):  # type: ignore[misc]
    def __init__(self, names: List[str], schema: StructType, options: Dict[str, str]) -> None:
        self.names = names
        self.schema = schema
        self.channels = [int(f.name[len("channel"):]) for f in schema.fields if f.name.startswith("channel")]
        self.dtype = _dtype_option(options)
        self.step = _step_option(options)

    def partitions(self) -> List[_FilePartition]:
        return [_FilePartition(n) for n in self.names]

    def read(self, partition: _FilePartition) -> Iterator[pa.RecordBatch]:
        from pyspark.sql.pandas.types import to_arrow_schema

        from .. import lma

        target = to_arrow_schema(self.schema)
        for batch in lma.iterate(partition.name, step_size=self.step, library="arrow", dtype=self.dtype,
                                 channels=self.channels):
            yield pa.RecordBatch.from_arrays(
                [batch.column(f.name).cast(f.type) for f in target], schema=target
            )


class LmaDataSource(DataSource):  # type: ignore[misc]
    """The ``lma`` data source: the events of LMA files, one row per event.

    ``spark.read.format("lma").load(path)`` after :func:`register`, with
    `path` a file, a glob pattern (``*``, ``?``, ``[...]``, ``**``) or a list
    of them (also ``.option("path", ...)``). Rows: ``file`` (string),
    ``offset`` (long, byte offset of the event record), ``tag`` (int) and per
    channel ``channel{N}`` (``array<double>``, or ``array<float>``; the
    elements are declared non-null, which spares Spark a null check per
    sample), the values of :func:`ionarc.lma.iterate`. One partition per
    file (the format has no event index, so a file cannot be split safely).
    The schema comes from the headers, read on the driver: every file must
    use the same channels and number of samples.

    Options: ``channels`` (``"0,3"``; default every used channel), ``dtype``
    (``float64`` or ``float32``), ``step_size`` (events per Arrow batch, or a
    size such as ``"16 MB"``), ``mode`` (``"header"``: the rows of
    :class:`LmaHeaderDataSource`). A damaged file fails the job with the file
    name and byte offset in the message (no event is dropped); a file without
    events gives no rows.

    With a run description (option ``description``: the path of its TOML
    file, or its dict form as JSON; see :mod:`ionarc.pipeline`), option
    ``output`` makes the reader run the analysis itself, so that waveforms
    never leave the Python worker: ``"pulses"`` (``file``, ``offset``,
    ``tag``, ``key`` and per detector channel its :data:`PULSES`, times in
    ns), ``"hits"`` (``hits``, an :data:`EVENT` with the hypotheses of the
    description's species) or ``"combinations"`` (the rows of
    :data:`ionarc.pipeline.OUTPUT_SCHEMA`: ``nhits`` and ``best``). The files
    are the description's unless ``load`` names others; batches follow its
    ``batch_size``, and the random choices its ``seed`` and ``event_key``, so
    the rows equal those of :func:`ionarc.pipeline.run`.
    """

    @classmethod
    def name(cls) -> str:
        """The format name, ``"lma"``."""
        return "lma"

    def _header_mode(self) -> bool:
        mode = self.options.get("mode", "events")
        if mode not in ("events", "header"):
            raise ValueError(f"lma: option mode must be 'events' or 'header', got {mode!r}")
        return mode == "header"

    def schema(self) -> StructType:
        """The columns, from the headers of the files (read on the driver).

        Returns
        -------
        pyspark.sql.types.StructType

        Raises
        ------
        ValueError
            The files disagree in channels or samples, or a bad option.
        FileNotFoundError
            A pattern matches nothing.
        """
        if self._header_mode():
            _option_paths(self.options)
            return _HEADER_SCHEMA
        level = _output_option(self.options)
        if level != "waveforms":
            run = _run_option(self.options)
            self._run_files(run)
            return _run_schema(run, level)
        names = _option_paths(self.options)
        return _event_schema(names, _channels_option(self.options), _dtype_option(self.options))

    def _run_files(self, run: Any) -> List[str]:
        """The files of a run: those given to load(), else the description's."""
        if self.options.get("path") or self.options.get("paths"):
            return _option_paths(self.options)
        return run.expand_files()  # type: ignore[no-any-return]

    def reader(self, schema: StructType) -> DataSourceReader:
        """The reader of the files: one partition per file.

        Parameters
        ----------
        schema : pyspark.sql.types.StructType
            The columns to produce (those of :meth:`schema`, or a user's).

        Returns
        -------
        pyspark.sql.datasource.DataSourceReader
        """
        if self._header_mode():
            return _HeaderReader(_option_paths(self.options))
        level = _output_option(self.options)
        if level != "waveforms":
            run = _run_option(self.options)
            return _RunReader(run, self._run_files(run), schema, level)
        return _LmaReader(_option_paths(self.options), schema, self.options)


_HEADER_SCHEMA = StructType(
    [
        StructField("file", StringType()),
        StructField("nchannels", IntegerType()),
        StructField("nsamples", IntegerType()),
        StructField("sample_interval", DoubleType()),
        StructField("channels", ArrayType(IntegerType())),
        StructField(
            "channel_info",
            ArrayType(
                StructType(
                    [
                        StructField("channel", IntegerType()),
                        StructField("fullscale", IntegerType()),
                        StructField("offset", IntegerType()),
                        StructField("baseline", IntegerType()),
                        StructField("gain", DoubleType()),
                    ]
                )
            ),
        ),
        StructField("pos_begin", LongType()),
        StructField("pos_end", LongType()),
    ]
)


def _header_row(h: Dict[str, Any]) -> tuple:
    info = [(c, i["fullscale"], i["offset"], i["baseline"], i["gain"]) for c, i in zip(h["channels"], h["channel_info"])]
    return (h["file"], h["nchannels"], h["nsamples"], h["sample_interval"], list(h["channels"]), info,
            h["pos_begin"], h["pos_end"])


class _HeaderReader(DataSourceReader):  # type: ignore[misc]
    def __init__(self, names: List[str]) -> None:
        self.names = names

    def read(self, partition: Any) -> Iterator[tuple]:
        for h in _headers(self.names):
            yield _header_row(h)


class LmaHeaderDataSource(LmaDataSource):
    """The ``lma.header`` data source: one row per file with its header values.

    Columns ``file``, ``nchannels``, ``nsamples``, ``sample_interval``,
    ``channels``, ``channel_info`` (per used channel ``channel``,
    ``fullscale``, ``offset``, ``baseline``, ``gain``), ``pos_begin`` and
    ``pos_end``: the values of :func:`ionarc.lma.header`. The same as
    ``format("lma").option("mode", "header")``.
    """

    @classmethod
    def name(cls) -> str:
        """The format name, ``"lma.header"``."""
        return "lma.header"

    def _header_mode(self) -> bool:
        return True


def register(spark: Any) -> None:
    """Add the data sources ``lma`` and ``lma.header`` to a Spark session.

    Parameters
    ----------
    spark : pyspark.sql.SparkSession
    """
    spark.dataSource.register(LmaDataSource)
    spark.dataSource.register(LmaHeaderDataSource)


def lma_headers(spark: Any, paths: Union[str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]]) -> Any:
    """The header values of LMA files as a DataFrame (one row per file).

    Parameters
    ----------
    spark : pyspark.sql.SparkSession
    paths : str, path object or sequence of them
        Files or glob patterns.

    Returns
    -------
    pyspark.sql.DataFrame
        The rows of :class:`LmaHeaderDataSource`.
    """
    names = [os.fspath(paths)] if isinstance(paths, (str, os.PathLike)) else [os.fspath(p) for p in paths]
    rows = [_header_row(h) for h in _headers(_option_paths({"paths": json.dumps(names)}))]
    return spark.createDataFrame(rows, _HEADER_SCHEMA)




