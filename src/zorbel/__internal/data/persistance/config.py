"""The local database: one SQLAlchemy session on a SQLite file in the system folder."""
import os
import sqlite3

from sqlalchemy import create_engine
from sqlalchemy.orm import sessionmaker

from .. import config
from .models import Base

database_path = config.database_path


def _connect():
    # Create the file readable by its owner only before SQLite opens it (SQLite gives its
    # journal files the database file's mode).
    os.close(os.open(database_path, os.O_RDWR | os.O_CREAT, 0o600))
    # The one session may be used from a thread other than the one that opened its connection.
    return sqlite3.connect(database_path, check_same_thread=False)


engine = create_engine("sqlite:///" + database_path, creator=_connect, future=True)
session = sessionmaker(bind=engine, future=True)()


def create_tables():
    # Existing tables and their rows are kept.
    Base.metadata.create_all(engine)
