"""Writes complete .sdf database files from a declarative description.

Test and benchmark tooling for tamarack: a second, independent reading of
the file format, written in Python.  See README.md for the API.
"""

from . import damage
from .checksum import header_checksum, page_checksum
from .crypto import AES128_SHA1, AES128_SHA256, AES256_SHA512, NONE, TRIPLE_DES_SHA1
from .layout import VERSION_30, VERSION_35, VERSION_35_SP2, VERSION_40
from .result import FileLayout, Location, LongValueLayout, ObjectLayout, WrittenFile
from .schema import (
    BIGINT,
    BINARY,
    BIT,
    DATETIME,
    FLOAT,
    IMAGE,
    INT,
    MONEY,
    NCHAR,
    NTEXT,
    NUMERIC,
    NVARCHAR,
    REAL,
    ROWVERSION,
    SMALLINT,
    TINYINT,
    UNIQUEIDENTIFIER,
    VARBINARY,
    CatalogRecord,
    Column,
    Constraint,
    Database,
    Index,
    Raw,
    SingleByteText,
    Table,
    Utf16Text,
    bigint,
    binary,
    bit,
    datetime_,
    float_,
    image,
    int_,
    money,
    nchar,
    ntext,
    numeric,
    nvarchar,
    real,
    rowversion,
    smallint,
    tinyint,
    uniqueidentifier,
    unknown,
    varbinary,
    CASCADE,
    NO_ACTION,
    SET_DEFAULT,
    SET_NULL,
    foreign_key,
    primary_key,
    unique_key,
)
from .writer import build, write

__all__ = [name for name in dir() if not name.startswith("_")]
