// The operation-progress registry of the ApplicationContext and OperationProgress::update.
#include <gtest/gtest.h>

#include <string>

#include "Drovane/Error.h"
#include "core/ApplicationContext.h"

namespace {

// Each test uses codes of its own: the context is process-wide.
std::string code(const char* name) { return std::string("ProgressRegistryTest.") + name; }

TEST(ProgressRegistry, UnknownCodeIsAnsweredWithoutBeingInserted) {
    ApplicationContext& context = ApplicationContext::getInstance();
    OperationProgress record = context.getOperationProgress(code("unknown"));
    EXPECT_EQ(record.operationCode, code("unknown"));
    EXPECT_EQ(record.status, "operation_not_found");
    EXPECT_EQ(record.errorDescription,
              "The specified operation was not found or was started too long ago.");
    EXPECT_EQ(record.percent, 0.0);
    // Asking again gives the same answer: nothing was inserted meanwhile.
    EXPECT_EQ(context.getOperationProgress(code("unknown")).status, "operation_not_found");
    EXPECT_NE(context.getRunningOperation().operationCode, code("unknown"));
}

TEST(ProgressRegistry, CreateStartUpdateComplete) {
    ApplicationContext& context = ApplicationContext::getInstance();
    const std::string c = code("write");
    context.createOperationProgress(c, "program");
    OperationProgress record = context.getOperationProgress(c);
    EXPECT_EQ(record.status, "success");
    EXPECT_EQ(record.operationType, "program");
    EXPECT_EQ(record.message, "");
    EXPECT_EQ(record.percent, 0.0);

    context.startOperationProgress(c, 1000);
    context.setOperationStatus(c, "copying");
    context.updateOperationProgress(c, 250, "a.bin");
    record = context.getOperationProgress(c);
    EXPECT_DOUBLE_EQ(record.percent, 25.0);
    EXPECT_EQ(record.done, 250u);
    EXPECT_EQ(record.message, "a.bin");
    EXPECT_EQ(record.status, "copying");

    context.updateOperationProgress(c, 1000, "b.bin");
    EXPECT_EQ(context.getOperationProgress(c).percent, 100.0);
    context.completeOperation(c);
    EXPECT_EQ(context.getOperationProgress(c).status, "completed");

    // Creating the same code again starts from a fresh record.
    context.createOperationProgress(c, "verify");
    record = context.getOperationProgress(c);
    EXPECT_EQ(record.status, "success");
    EXPECT_EQ(record.operationType, "verify");
    EXPECT_EQ(record.total, 0u);
    EXPECT_EQ(record.message, "");
    context.completeOperation(c);
}

TEST(ProgressRegistry, PercentRules) {
    OperationProgress record;
    record.update(0);  // total 0 and done 0: done equals total
    EXPECT_EQ(record.percent, 100.0);
    record.total = 3;
    record.update(1);
    EXPECT_DOUBLE_EQ(record.percent, 100.0 / 3.0);
    record.total = UINT64_MAX;
    record.update(UINT64_MAX / 2);
    EXPECT_NEAR(record.percent, 50.0, 1e-9);
    record.update(UINT64_MAX);
    EXPECT_EQ(record.percent, 100.0);
}

TEST(ProgressRegistry, SettersOnUnknownCodesInsertAndErrorsAreStored) {
    ApplicationContext& context = ApplicationContext::getInstance();
    const std::string c = code("erase");
    context.setOperationError(c, Drovane::Error("write_error", "card is read-only"));
    OperationProgress record = context.getOperationProgress(c);
    EXPECT_EQ(record.status, "write_error");
    EXPECT_EQ(record.errorDescription, "card is read-only");
    EXPECT_EQ(record.operationType, "");
    context.completeOperation(c);
}

TEST(ProgressRegistry, RunningOperationIsTheFirstNotCompletedByCode) {
    ApplicationContext& context = ApplicationContext::getInstance();
    // Codes that sort before every other code of these tests.
    const std::string a = "!running-a", b = "!running-b", c = "!running-c";
    context.createOperationProgress(a, "program");
    context.createOperationProgress(b, "verify");
    context.createOperationProgress(c, "erase");
    context.completeOperation(a);
    context.setOperationError(b, Drovane::Error("fail", "Unexpected exception"));
    // An error is not completion: b is still the running one.
    EXPECT_EQ(context.getRunningOperation().operationCode, b);
    context.completeOperation(b);
    EXPECT_EQ(context.getRunningOperation().operationCode, c);
    context.completeOperation(c);
    EXPECT_NE(context.getRunningOperation().operationCode, c);
}

// The registry keeps the newest completed records only; a running one is never forgotten.
TEST(ProgressRegistry, OldestCompletedRecordsAreForgotten) {
    ApplicationContext& context = ApplicationContext::getInstance();
    const std::string running = code("still-running");
    context.createOperationProgress(running, "program");
    const std::string first = code("done-0");
    for (size_t i = 0; i <= ApplicationContext::KEPT_ENDED; ++i) {
        const std::string c = code("done-") + std::to_string(i);
        context.createOperationProgress(c, "checksum");
        context.completeOperation(c);
    }
    EXPECT_EQ(context.getOperationProgress(first).status, "operation_not_found");
    EXPECT_EQ(context.getOperationProgress(code("done-1")).status, "completed");
    EXPECT_EQ(context.getOperationProgress(running).status, "success");
    context.completeOperation(running);
}

// Operations that end in an error (a busy card, a missing device) leave their record as
// completed ones do: among the newest endings it is kept, beyond them it is forgotten; a
// code started again belongs to its newer operation until that one ends.
TEST(ProgressRegistry, RecordsEndedInAnErrorAreForgottenLikeCompletedOnes) {
    ApplicationContext& context = ApplicationContext::getInstance();
    const Drovane::Error busy("busy", "Can't execute operation, device busy");
    const std::string failed = code("failed-first"), reused = code("reused");
    context.createOperationProgress(failed, "program");
    context.setOperationError(failed, busy);
    context.createOperationProgress(reused, "verify");
    context.setOperationError(reused, busy);
    context.createOperationProgress(reused, "verify");  // started again, still running
    for (size_t i = 0; i < ApplicationContext::KEPT_ENDED; ++i) {
        const std::string c = code("failed-") + std::to_string(i);
        context.createOperationProgress(c, "program");
        context.setOperationError(c, busy);
    }
    EXPECT_EQ(context.getOperationProgress(failed).status, "operation_not_found");
    EXPECT_EQ(context.getOperationProgress(code("failed-0")).status, "busy");
    EXPECT_EQ(context.getOperationProgress(reused).status, "success");
    context.completeOperation(reused);
    // Ending the same code again and again holds one record, not one an ending.
    const std::string again = code("again");
    for (size_t i = 0; i <= ApplicationContext::KEPT_ENDED; ++i) {
        context.createOperationProgress(again, "checksum");
        context.setOperationError(again, busy);
    }
    EXPECT_EQ(context.getOperationProgress(again).status, "busy");
    EXPECT_EQ(context.getOperationProgress(reused).status, "completed");
}

TEST(ApplicationContext, LocalWebAddressUsesTheStoredWebPort) {
    ApplicationContext& context = ApplicationContext::getInstance();
    context.getConfiguration().getPersistentConfiguration().setWebPort(30801);
    EXPECT_EQ(context.getLocalWebAddress(), "127.0.0.1:30801");
    EXPECT_EQ(makeLoopbackAddress(), "127.0.0.1");
}

}  // namespace
