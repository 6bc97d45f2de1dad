"""The local database: one SQLAlchemy session on a SQLite file in the system folder."""
import contextlib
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


@contextlib.contextmanager
def write_transaction():
    """Runs the block as one write transaction of the database, so that a check and the write it
    allows cannot interleave with another process's writes: BEGIN IMMEDIATE takes the database's
    write lock before the block's first read (another process waits for it, up to the
    connection's time-out). The block ends it as the stores do, with the session's commit;
    whatever the block leaves uncommitted (a refusal, an error, a mere read) is rolled back,
    which frees the lock. A block inside another one joins it. Before setup there is no
    database to lock, and the block runs as it would without."""
    if not _database_exists():
        yield
        return
    connection = session.connection()
    if connection.connection.driver_connection.in_transaction:
        yield
        return
    connection.exec_driver_sql("BEGIN IMMEDIATE")
    try:
        yield
    finally:
        if not connection.closed:
            session.rollback()
