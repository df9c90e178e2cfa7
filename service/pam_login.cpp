/*
 * Checks a user name and password by running one PAM login in memory. pamAccepts builds a
 * PamTransaction, whose accepts runs authentication and then the account checks. While these run,
 * PAM calls back into answerWithPassword, which reads the password through the pointer stored in
 * the conversation. The transaction keeps the last PAM status, and its destructor hands that to
 * pam_end.
 */
#include "pam_login.h"

#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>

namespace zelk::service {
namespace {

/* Answers PAM's hidden prompts with the password; anything else it asks
 * (a visible prompt: a name, a code) gets no answer, so the login fails. */
int answerWithPassword(int count, const struct pam_message **messages, struct pam_response **responses, void *data)
{
    const char *password = static_cast<const char *>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    // Zeroed memory leaves resp null for messages that need no answer, and the cleanup below
    // relies on that null.
    auto *answers = static_cast<struct pam_response *>(calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
    if (answers == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO)
            continue;
        // PAM releases accepted answers with free, so each one is a strdup copy.
        if (style != PAM_PROMPT_ECHO_OFF || (answers[i].resp = strdup(password)) == nullptr) {
            for (int j = 0; j < i; ++j) {
                if (answers[j].resp != nullptr) {
                    explicit_bzero(answers[j].resp, strlen(answers[j].resp));
                    free(answers[j].resp);
                }
            }
            free(answers);
            return PAM_CONV_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

/* One PAM transaction, ended with its owner. */
class PamTransaction {
public:
    PamTransaction(const std::string &user, const std::string &password)
        : conversation_{answerWithPassword, const_cast<char *>(password.c_str())}
    {
        status_ = pam_start(kPamServiceName, user.c_str(), &conversation_, &handle_);
    }
    ~PamTransaction()
    {
        if (handle_ != nullptr)
            pam_end(handle_, status_);
    }
    // A copy would end the same handle twice.
    PamTransaction(const PamTransaction &) = delete;
    PamTransaction &operator=(const PamTransaction &) = delete;

    bool accepts()
    {
        if (status_ != PAM_SUCCESS)
            return false;
        status_ = pam_authenticate(handle_, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        // Account checks run only after authentication succeeds, so a right password on an expired
        // account still yields false.
        if (status_ == PAM_SUCCESS)
            status_ = pam_acct_mgmt(handle_, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        return status_ == PAM_SUCCESS;
    }

private:
    struct pam_conv conversation_;
    pam_handle_t *handle_ = nullptr;
    int status_ = PAM_SUCCESS;
};

} // namespace

bool pamAccepts(const std::string &user, const std::string &password)
{
    if (user.empty() || password.empty())
        return false;
    PamTransaction transaction(user, password);
    return transaction.accepts();
}

} // namespace zelk::service
