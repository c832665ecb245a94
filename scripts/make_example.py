"""Write the built-in example database: a small tea and coffee shop.

    python scripts/make_example.py [OUT.sdf]        (default: example-out/shop.sdf)

Three tables of mixed types, made with the project's test-file writer (testkit/sdfwriter):

- Products: int, nvarchar, nchar, money, numeric, real, bit, uniqueidentifier, datetime, a long
  ntext description and a PNG photo (image) of a few kilobytes;
- Customers: int, nvarchar, nchar, bigint, datetime, bit;
- Orders: int, smallint, money, numeric, datetime, bit and a nullable nvarchar note.

Everything is generated from a fixed seed, so every run writes the same file.
"""

from __future__ import annotations

import datetime
import decimal
import random
import struct
import sys
import uuid
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testkit"))

import sdfwriter as w  # noqa: E402 - found through the path set above

SEED = 1907

# name, category, origin (ISO country), price, VAT rate %, weight kg, in stock, colour of the photo
PRODUCTS = [
    ("Darjeeling First Flush", "Tea", "IN", "14.90", "7.00", 0.1, True, (96, 140, 60)),
    ("Assam Breakfast", "Tea", "IN", "8.50", "7.00", 0.25, True, (120, 60, 30)),
    ("Gyokuro Asahi", "Tea", "JP", "24.00", "7.00", 0.1, True, (60, 150, 70)),
    ("Matcha Uji (抹茶)", "Tea", "JP", "19.80", "7.00", 0.03, False, (110, 170, 60)),
    ("Earl Grey Crème", "Tea", "GB", "9.20", "7.00", 0.1, True, (90, 70, 120)),
    ("Yirgacheffe Kochere", "Coffee", "ET", "12.40", "7.00", 0.25, True, (90, 55, 35)),
    ("Huila Supremo", "Coffee", "CO", "11.10", "7.00", 0.5, True, (70, 45, 30)),
    ("Kenya AA Nyeri", "Coffee", "KE", "13.60", "7.00", 0.25, False, (80, 40, 40)),
    ("Cast-Iron Teapot 0.8 l", "Teaware", "CN", "39.00", "19.00", 1.2, True, (40, 40, 45)),
    ("Hario V60 Dripper", "Coffeeware", "JP", "22.50", "19.00", 0.4, True, (200, 200, 210)),
]

FIRST_NAMES = ["Amelia", "Jonas", "Sofía", "Mateo", "Ingrid", "Kenji", "Chloé", "Oluwaseun", "Priya", "Lars"]
LAST_NAMES = ["Brenner", "Okafor", "Nakamura", "Lindqvist", "García", "Dubois", "Novak", "Rossi", "Ødegaard"]
COUNTRIES = ["DE", "FR", "GB", "NL", "SE", "ES", "IT", "NO", "JP", "US"]
NOTES = [
    "Gift wrap, please.",
    "Leave at the back door.",
    'Customer asked: "Is the 2024 harvest in yet?"',
    "Repeat order — same as last month.",
    "Deliver after 5 pm.",
]


def png(width: int, height: int, colour: tuple[int, int, int], rng: random.Random) -> bytes:
    """A small, valid PNG: a grainy gradient in the product's colour."""
    rows = []
    for y in range(height):
        row = bytearray([0])  # filter: none
        for x in range(width):
            shade = 0.6 + 0.4 * (x + y) / (width + height)
            grain = rng.randint(-18, 18)
            row += bytes(max(0, min(255, int(c * shade) + grain)) for c in colour)
        rows.append(bytes(row))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
        + chunk(b"IEND", b"")
    )


def description(name: str, category: str, origin: str, rng: random.Random) -> str:
    """A product description long enough to be stored outside the row."""
    paragraphs = [
        f"{name} — {category.lower()} from {origin}.",
        "Tasting notes: "
        + ", ".join(
            rng.sample(["honey", "stone fruit", "cocoa", "citrus", "toasted rice", "jasmine", "malt"], 3)
        )
        + ".",
        "Preparation: use fresh, soft water; warm the vessel first; measure by weight, not by spoon. "
        "Steep or brew, taste, and adjust the next cup rather than this one.",
    ]
    care = (
        "Storage: keep airtight, away from light, heat and strong smells. Once opened, finish within "
        "eight weeks for the best cup. "
    )
    return "\n\n".join(paragraphs) + "\n\n" + care * 8


def shop_database() -> w.Database:
    rng = random.Random(SEED)
    added = datetime.datetime(2023, 3, 1, 9, 0)
    products = w.Table(
        "Products",
        [
            w.int_("ProductId", nullable=False),
            w.nvarchar("Name", 60, nullable=False),
            w.nvarchar("Category", 20),
            w.nchar("Origin", 2),
            w.money("Price"),
            w.numeric("VatRate", 5, 2),
            w.real("WeightKg"),
            w.bit("InStock"),
            w.uniqueidentifier("Sku"),
            w.datetime_("Added"),
            w.ntext("Description"),
            w.image("Photo"),
        ],
        rows=[
            (
                number,
                name,
                category,
                origin,
                decimal.Decimal(price),
                decimal.Decimal(vat),
                weight,
                in_stock,
                uuid.UUID(int=rng.getrandbits(128), version=4),
                added + datetime.timedelta(days=17 * number, minutes=rng.randint(0, 600)),
                description(name, category, origin, rng),
                png(64, 64, colour, rng),
            )
            for number, (name, category, origin, price, vat, weight, in_stock, colour) in enumerate(
                PRODUCTS, 1
            )
        ],
    )
    customers = []
    for number in range(1, 31):
        first, last = rng.choice(FIRST_NAMES), rng.choice(LAST_NAMES)
        customers.append(
            (
                number,
                f"{first} {last}",
                f"{first.lower()}.{last.lower()}@example.com".replace("ø", "o")
                .replace("í", "i")
                .replace("é", "e"),
                rng.choice(COUNTRIES),
                rng.randint(0, 40) * 25,
                datetime.datetime(2022, 1, 1)
                + datetime.timedelta(days=rng.randint(0, 700), seconds=rng.randint(0, 86399)),
                rng.random() < 0.4,
            )
        )
    orders = []
    ordered = datetime.datetime(2024, 1, 2, 8, 0)
    for number in range(1, 121):
        product = rng.randint(1, len(PRODUCTS))
        ordered += datetime.timedelta(hours=rng.randint(1, 60), minutes=rng.randint(0, 59))
        discount = rng.choice(["0.00", "0.00", "0.00", "0.05", "0.10"])
        orders.append(
            (
                1000 + number,
                rng.randint(1, len(customers)),
                product,
                rng.choice([1, 1, 1, 2, 2, 3, 5]),
                decimal.Decimal(PRODUCTS[product - 1][3]),
                decimal.Decimal(discount),
                ordered,
                number < 110,
                rng.choice(NOTES) if rng.random() < 0.2 else None,
            )
        )
    return w.Database(
        [
            products,
            w.Table(
                "Customers",
                [
                    w.int_("CustomerId", nullable=False),
                    w.nvarchar("Name", 80),
                    w.nvarchar("Email", 120),
                    w.nchar("Country", 2),
                    w.bigint("LoyaltyPoints"),
                    w.datetime_("Joined"),
                    w.bit("Newsletter"),
                ],
                rows=customers,
            ),
            w.Table(
                "Orders",
                [
                    w.int_("OrderId", nullable=False),
                    w.int_("CustomerId"),
                    w.int_("ProductId"),
                    w.smallint("Quantity"),
                    w.money("UnitPrice"),
                    w.numeric("Discount", 4, 2),
                    w.datetime_("OrderedAt"),
                    w.bit("Shipped"),
                    w.nvarchar("Note", 200),
                ],
                rows=orders,
            ),
        ]
    )


def main(argv: list[str]) -> int:
    out = Path(argv[1]) if len(argv) > 1 else ROOT / "example-out" / "shop.sdf"
    out.parent.mkdir(parents=True, exist_ok=True)
    written = w.write(shop_database(), out, seed=SEED)
    print(f"wrote {out} ({len(written.data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
