"""The user's platform token, kept as the main stored account.

Saving a token stores (or refreshes) the user's account; removing it removes every account, so
the machine counts as logged out afterwards. Each runs as one write transaction, so that what it
looked up is still there when it writes, whatever another process does meanwhile.
"""
from ..persistance import accounts as accounts_persistance
from ..persistance import exceptions as persistance_exceptions
from ..persistance.config import session, write_transaction
from ..persistance.models import Account


def save_authorization_token(username, token):
    with write_transaction():
        if session.query(Account).filter_by(username=username).one_or_none() is None:
            accounts_persistance.save(username, token)
        else:
            accounts_persistance.update(token, username)


def get_authorization_token():
    account = accounts_persistance.get()
    if account is None:
        # An account saved as not main still carries a token.
        account = session.query(Account).order_by(Account.username).first()
    if account is None:
        raise persistance_exceptions.AccountDoesNotExist("no account is stored")
    return account.token


def remove_authorization_token():
    with write_transaction():
        for account in session.query(Account).all():
            session.delete(account)
        session.commit()
