"""The local database: one SQLAlchemy session on a SQLite file in the system folder."""
import os
import sqlite3

from sqlalchemy import create_engine
from sqlalchemy.orm import Query, Session, sessionmaker

from .. import config
from .models import Base

database_path = config.database_path


def _database_exists():
    return os.path.isfile(database_path)


def _connect():
    # Only create_tables makes the file: a write before setup fails here, naming the file,
    # instead of leaving behind an empty database without tables.
    os.close(os.open(database_path, os.O_RDWR))
    # The one session may be used from a thread other than the one that opened its connection.
    return sqlite3.connect(database_path, check_same_thread=False)


class _Query(Query):
    """Before setup there is no database file: reads find no records (and create no file)."""

    def count(self):
        return super().count() if _database_exists() else 0

    def one_or_none(self):
        return super().one_or_none() if _database_exists() else None

    def first(self):
        return super().first() if _database_exists() else None

    def all(self):
        return super().all() if _database_exists() else []

    def __iter__(self):
        return super().__iter__() if _database_exists() else iter(())


class _Session(Session):
    """A failed write rolls the session back before the error goes on, so the one session of
    the process stays usable (instead of refusing every later call until someone rolls back)."""

    def flush(self, objects=None):
        try:
            super().flush(objects)
        except BaseException:
            self.rollback()
            raise

    def commit(self):
        try:
            super().commit()
        except BaseException:
            self.rollback()
            raise


engine = create_engine("sqlite:///" + database_path, creator=_connect, future=True)
session = sessionmaker(bind=engine, class_=_Session, future=True, query_cls=_Query)()


def create_tables():
    # Create the file readable by its owner only before SQLite opens it (SQLite gives its
    # journal files the database file's mode). Existing tables and their rows are kept.
    os.close(os.open(database_path, os.O_RDWR | os.O_CREAT, 0o600))
    Base.metadata.create_all(engine)
